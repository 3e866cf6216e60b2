#!/bin/bash
# Changing the partner: PC-A and PC-B are partners and have synchronised;
# then A's user chooses PC-C as A's partner (Settings.dat and the registry as
# the wizard leaves them). C's window runs on a display of its own (the Qt
# platform "vnc"), so the question to C's user waits for an answer as it would
# on a desktop, and the test answers it with a key press.
#
# Asserted: A's window shows the wait for C's answer and keeps it; A's log
# tells C's refusals once, never "Failed to instantiate"; B's window says that
# A no longer takes it as its partner (and A's log tells B's refusals once);
# once C's user says yes the first synchronisation starts by itself and A's
# items arrive on C.
#
#   partner_change.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#
# Exit 77 (skipped) without root or ip netns. PAIRWELL_E2E_KEEP=1 keeps the
# temporary folder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

pw_programs "$@"
VNC_PORT=5900
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"

pw_netns_init e2e.PartnerChange
for side in A B C; do pw_add_computer "$side"; done
pw_network_up

# ---------------------------------------------------------------- computers
pw_make_stores "A B C"
pw_partners A B Calendar Contacts Notes
# C's user closed the wizard without choosing a partner.
on C "$SETUP" configured || fail "PC-C: configured"

# The status line the window showed last (connection text; auto-sync | last sync time | notice).
shown() { logs_of "$1" | grep "the window shows: " | tail -n 1 | sed 's/.*the window shows: //'; }
shows() { shown "$1" | grep -q -- "$2"; }
count() { logs_of "$1" | grep -c -- "$2"; }
# The log lines since the program's latest start.
since_start() { logs_of "$1" | awk '/Creating main toolbar/ { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }'; }

# ---------------------------------------------------------------- A and B
pw_start_program A "$VMPAIRWELL"
pw_start_program B "$VMPAIRWELL"
wait_for 60 "PC-A started" log_has A "Creating main toolbar"
wait_for 60 "PC-B started" log_has B "Creating main toolbar"
REGISTERED="Received notification (CNotifRegisterEventReceiver)"
wait_for 60 "A and B see each other online" eval 'log_has A "$REGISTERED" && log_has B "$REGISTERED"'
sleep 1
editor A add-item "$PROFILE" Notes --subject "Note from A" >/dev/null
editor B add-item "$PROFILE" Notes --subject "Note from B" >/dev/null
wait_for 180 "A's note reached B" has_item B Notes "Note from A"
wait_for 180 "B's note reached A" has_item A Notes "Note from B"
# A's run may take B's note along before B's own auto-sync looks, and then B has
# nothing to start a run for: a second note, once that run is over, is B's alone.
wait_for 60 "the first run ended" eval 'log_has B "Received notification (CNotifSyncClose)" || log_has A "Received notification (CNotifSyncClose)"'
editor B add-item "$PROFILE" Notes --subject "Second note from B" >/dev/null
wait_for 60 "B ran a synchronisation of its own" log_has B "Initiating synchronization"
wait_for 180 "B's second note reached A" has_item A Notes "Second note from B"
wait_for 120 "B's window shows the partner connected and the time of its run" shows B "^Connected; Autosync is ON | last sync time "

# ---------------------------------------------------------------- C, on a display
pw_start_program C env QT_QPA_PLATFORM="vnc:size=1024x768:port=$VNC_PORT" "$VMPAIRWELL"
for ((n = 0; n < 60; n++)); do
  log_has C "Creating main toolbar" && break
  if ! program_alive "${PID[C]}"; then
    grep -q 'platform plugin "vnc"' "$ROOT/C/program.out" && skip "the Qt platform plugin vnc is not installed"
    fail "PC-C ended at its start"
  fi
  sleep 1
done
wait_for 1 "PC-C started" log_has C "Creating main toolbar"

# ---------------------------------------------------------------- A's user chooses C
kill -TERM "${PID[A]}"
wait "${PID[A]}" 2>/dev/null
PID[A]=
GROUP_C="{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"
on A "$SETUP" configure "$PROFILE" PC-C "$PROFILE" "$GROUP_C" \
  "$(pair A C Calendar)" "$(pair A C Contacts)" "$(pair A C Notes)" >/dev/null || fail "PC-A: configure with C"
editor A add-item "$PROFILE" Calendar --subject "Dentist from A" --start 2024-03-01T09:00:00Z \
  --end 2024-03-01T10:00:00Z >/dev/null
pw_start_program A "$VMPAIRWELL"

wait_for 60 "C asks its user about A's proposal" log_has C "from 'PC-A' at ${ADDR[A]} needs the user's confirmation"
wait_for 30 "A's window shows the wait" shows A "Waiting for PC-C to accept the partnership"
# C refuses A's event channel every 2.5 s meanwhile.
sleep 12
shows A "Waiting for PC-C to accept the partnership" || fail "A's window no longer shows the wait: $(shown A)"
# Nothing was synchronised with C yet: no last sync time since A started.
since_start A | grep "the window shows: " | grep -q "last sync time" && fail "A shows a last sync time before any run with C"
[ "$(count A "Failed to instantiate")" = 0 ] || fail "A's log reads C's refusals as an unknown message"
[ "$(count A "PC-C refused this computer as its partner")" = 1 ] ||
  fail "A's log does not tell C's refusal exactly once ($(count A "PC-C refused this computer as its partner"))"
[ "$(count C "CNotifRegisterEventReceiver refused: address ${ADDR[A]}")" = 1 ] ||
  fail "C's log does not tell the refusal of A exactly once"
log "A shows: $(shown A)"

# ---------------------------------------------------------------- the old partner
wait_for 60 "B's window says that A took another partner" shows B "PC-A does not take this computer as its partner any more"
sleep 6
[ "$(count A "CNotifRegisterEventReceiver refused: address ${ADDR[B]}")" = 1 ] ||
  fail "A's log does not tell the refusal of B exactly once"
[ "$(count B "Failed to instantiate")" = 0 ] || fail "B's log reads A's refusals as an unknown message"
log "B shows: $(shown B)"

# ---------------------------------------------------------------- C's user says yes
on C python3 "$HERE/lib/vnc_keys.py" 127.0.0.1 "$VNC_PORT" y || fail "no key reached C's display"
wait_for 30 "A heard C's yes" log_has A "PC-C accepted the partnership"
wait_for 60 "the first synchronisation started by itself" log_has A "the first synchronization starts"
wait_for 180 "A's appointment reached C" has_item C Calendar "Dentist from A"
wait_for 60 "A's window shows C connected, with the time of that run" shows A "^Connected; Autosync is ON | last sync time "
[ "$(count A "the first synchronization starts")" = 1 ] || fail "A asked for more than one first synchronisation"
[ "$(count A "Failed to instantiate")" = 0 ] || fail "A's log has \"Failed to instantiate\""
exit 0
