#!/bin/bash
# PC-A's mail store file is gone when the programs start, with two real
# programs (lib/netns.sh). What each window shows comes from the programs'
# logs, where the window writes its status line and its notices:
#   - A says which file is missing and what to do, its status is the store,
#     never "Connected", and auto-sync is paused;
#   - B's synchronisation fails on A, and B's window says so with A's reason
#     (the file and what to do), not a raw error code;
#   - with the file put back, B's next synchronisation works, A's window is
#     as before and A's auto-sync sends its own changes again.
#
#   store_missing.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#
# Exit 77 (skipped) without root or ip netns. PAIRWELL_E2E_KEEP=1 keeps the
# temporary folder.
set -u

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

pw_programs "$@"

pw_netns_init e2e.StoreMissing
pw_add_computer A
pw_add_computer B
pw_network_up

pw_make_stores "A B"
pw_partners A B Calendar

STORES_A=$ROOT/A/data/pairwell-mapi/stores
STORE_A=$(ls "$STORES_A"/*.db 2>/dev/null | head -1)
[ -n "$STORE_A" ] || fail "PC-A has no store file under $STORES_A"
mkdir -p "$ROOT/A/aside"
mv "$STORE_A"* "$ROOT/A/aside/" || fail "moving A's store aside"
log "A's store $STORE_A moved aside"

REGISTERED="Received notification (CNotifRegisterEventReceiver)"
STATUS="CDlgPairwell - the window shows: "
MISSING="The mail store file $STORE_A of the mail profile '$PROFILE' is missing. Put the file back"
statuses() { logs_of "$1" | tr -d '\r' | grep -F -- "$STATUS" | sed "s/.*$STATUS//; s/ | .*//"; }
last_status() { statuses "$1" | tail -1; }
status_is() { [ "$(last_status "$1")" = "$2" ]; }

pw_start_program A "$VMPAIRWELL" /silent
pw_start_program B "$VMPAIRWELL" /silent
both_registered() { [ "$(log_count A "$REGISTERED")" -ge 1 ] && [ "$(log_count B "$REGISTERED")" -ge 1 ]; }
wait_for 60 "both computers see their partner online" both_registered

# ---------------------------------------------------------------- A's window
wait_for 30 "A's window names the missing file" log_has A "CDlgPairwell - notice: $MISSING"
log_has A "CDlgPairwell - notice: .*Then click Sync\." || fail "A's notice gives no next step"
wait_for 30 "A's window shows the store as its state" status_is A "Mail store unavailable.; Autosync is paused"
statuses A | grep -q "^Connected" && fail "A's window said Connected: $(statuses A | tr '\n' '|')"
logs_of A | grep -F "$MISSING" | grep -q "0x8004010f" || fail "A's log lacks the MAPI code of the failure"
logs_of A | grep -F "CDlgPairwell - notice: " | grep -q "0x" && fail "A's window shows a raw code"
logs_of A | grep -F "CDlgPairwell - " | grep -F "$MISSING" | head -1 | sed 's/^/  A: /'

# ---------------------------------------------------------------- B's run fails on A
editor B add-item "$PROFILE" Calendar --subject "Made on B while A's store was gone" \
  --start 2024-05-01T09:00:00Z --end 2024-05-01T10:00:00Z >/dev/null
ON_A="CDlgPairwell - The synchronization with PC-A failed on that computer: "
wait_for 120 "B's window says its synchronisation failed on A" log_has B "$ON_A"
logs_of B | grep -F -- "$ON_A" | grep -qF "$MISSING" || fail "B's notice does not name A's store file: $(logs_of B | grep -F -- "$ON_A" | tail -1)"
logs_of B | grep -F -- "$ON_A" | grep -q "0x8004" && fail "B's notice quotes the raw code"
logs_of B | grep -F -- "$ON_A" | grep -q "Correct this on PC-A, then click Sync." || fail "B's notice gives no next step"
logs_of B | grep -F -- "$ON_A" | tail -1 | sed 's/^/  B: /'
status_is A "Mail store unavailable.; Autosync is paused" || fail "A's status after B's run: $(last_status A)"

# ---------------------------------------------------------------- the file put back
mv "$ROOT/A/aside/"* "$STORES_A/" || fail "putting A's store back"
editor B add-item "$PROFILE" Calendar --subject "Made on B after the store came back" \
  --start 2024-05-02T09:00:00Z --end 2024-05-02T10:00:00Z >/dev/null
wait_for 180 "B's item reached A once its store was back" has_item A Calendar "Made on B after the store came back"
has_item A Calendar "Made on B while A's store was gone" || fail "the earlier item did not follow"
wait_for 30 "A's window no longer shows the store" status_is A "Connected; Autosync is ON"
# A watches its store again: a change made there starts its own run.
editor A add-item "$PROFILE" Calendar --subject "Made on A after its store came back" \
  --start 2024-05-03T09:00:00Z --end 2024-05-03T10:00:00Z >/dev/null
wait_for 120 "A's change reached B by auto-sync" has_item B Calendar "Made on A after its store came back"
log "A's statuses: $(statuses A | tr '\n' '|')"
log "B's statuses: $(statuses B | tr '\n' '|')"
exit 0
