#!/bin/bash
# A stranger on the network: PC-A and PC-B are partners, PC-C is a third
# computer on the same bridge. C sends A every request that reads or changes
# data or state, claiming B's name in each (as "PC-B", "pc-b" and " PC-B "),
# and proposes B's partnership and a new one: A refuses all of it and its
# items, Settings.dat and folder caches are byte for byte as before. B is
# served before and after. A program started silently (C) refuses a new
# partnership, since nobody is there to allow it; flooded from 16 addresses
# with frames that trickle in, it still answers B and drops the trickling
# frames.
#
#   stranger.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP PAIRWELL_PEERPROBE
#
# Exit 77 (skipped) without root or ip netns. PAIRWELL_E2E_KEEP=1 keeps the
# temporary folder.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

pw_programs "$@"
PROBE=${4:?pairwell_peerprobe}
PORT=5998

pw_netns_init e2e.Stranger
for side in A B C; do pw_add_computer "$side"; done
pw_network_up

# ---------------------------------------------------------------- computers
pw_make_stores "A B C"
pw_partners A B Calendar Contacts Notes

syncs() { log_count "$1" "Initiating synchronization"; }

# Everything of A that a stranger could read or change: every item of the
# paired and backup folders with all its properties, Settings.dat and the
# folder caches (the program's files but its logs).
snapshot_a() {
  local path eid
  for path in Calendar Contacts Notes VmBackupFolder; do
    echo "== $path"
    on A "$STOREEDITOR" list-items "$PROFILE" "$path" 2>/dev/null | sort | while read -r eid _; do
      on A "$STOREEDITOR" dump "$PROFILE" "$eid"
    done
  done
  (cd "$ROOT/A/data/Velmora/Pairwell" && find . -type f ! -path './Logs/*' -print0 | sort -z | xargs -0 md5sum)
}

# ---------------------------------------------------------------- partners
pw_start_program A "$VMPAIRWELL" /silent
pw_start_program B "$VMPAIRWELL" /silent
wait_for 60 "PC-A started" log_has A "Creating main toolbar"
wait_for 60 "PC-B started" log_has B "Creating main toolbar"
REGISTERED="Received notification (CNotifRegisterEventReceiver)"
both_registered() { log_has A "$REGISTERED" && log_has B "$REGISTERED"; }
wait_for 60 "both computers see their partner online" both_registered
sleep 1

editor A add-item "$PROFILE" Calendar --subject "Dentist from A" --start 2024-03-01T09:00:00Z --end 2024-03-01T10:00:00Z >/dev/null
editor B add-item "$PROFILE" Notes --subject "Note from B" >/dev/null
wait_for 180 "B was served before: its note reached A" has_item A Notes "Note from B"
wait_for 180 "A's appointment reached B" has_item B Calendar "Dentist from A"

# Quiet: no synchronisation starts for a while on either side.
quiet() {
  local a b
  a=$(syncs A) b=$(syncs B)
  sleep 12
  [ "$a" = "$(syncs A)" ] && [ "$b" = "$(syncs B)" ]
}
wait_for 120 "both computers are quiet" quiet
SYNCS_A=$(syncs A) SYNCS_B=$(syncs B)
snapshot_a >"$ROOT/a-before.txt"

# ---------------------------------------------------------------- the stranger
for name in PC-B pc-b " PC-B "; do
  out=$(on C env COMPUTERNAME="$name" "$PROBE" PC-A $PORT requests "$PROFILE" "${FOLDER[A.Calendar]}" "$GROUP")
  rc=$?
  echo "$out" | sed "s/^/  C as '$name': /"
  [ "$rc" = 0 ] || fail "A served PC-C claiming to be '$name'"
done
for id in "$GROUP" "{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"; do
  out=$(on C env COMPUTERNAME=PC-B "$PROBE" PC-A $PORT setup "$id")
  rc=$?
  echo "  C as 'PC-B': $out"
  [ "$rc" = 0 ] || fail "A accepted a set-up from PC-C (partnership $id)"
done
log_has A "refused: address ${ADDR[C]} is not an address of the partner" || fail "A's log does not name C's address"
log_has A "partnership proposed by .* at ${ADDR[C]} refused" || fail "A's log does not name the refused set-up"

sleep 2
snapshot_a >"$ROOT/a-after.txt"
[ "$SYNCS_A/$SYNCS_B" = "$(syncs A)/$(syncs B)" ] || fail "a synchronisation ran meanwhile; the comparison would prove nothing"
if ! cmp -s "$ROOT/a-before.txt" "$ROOT/a-after.txt"; then
  diff "$ROOT/a-before.txt" "$ROOT/a-after.txt" | head -40
  fail "A's items, Settings.dat or caches changed"
fi
log "A's items, Settings.dat and caches are byte-identical ($(wc -l <"$ROOT/a-after.txt") lines of snapshot)"

# ---------------------------------------------------------------- the partner again
editor B add-item "$PROFILE" Contacts --subject "Bob after the stranger" >/dev/null
wait_for 180 "B is served after: its contact reached A" has_item A Contacts "Bob after the stranger"

# ---------------------------------------------------------------- a silent program
pw_start_program C "$VMPAIRWELL" /silent
wait_for 60 "PC-C started" log_has C "Creating main toolbar"
settings_c() { md5sum "$ROOT/C/data/Velmora/Pairwell/Settings.dat" 2>/dev/null || echo none; }
before=$(settings_c)
out=$(on A env COMPUTERNAME=PC-A "$PROBE" PC-C $PORT setup "{$(tr a-f A-F </proc/sys/kernel/random/uuid)}")
rc=$?
echo "  A to the silent C: $out"
[ "$rc" = 0 ] || fail "the silent PC-C accepted a new partnership"
[ "$before" = "$(settings_c)" ] || fail "the silent PC-C changed its settings"
log_has C "nobody is there to confirm it" || fail "PC-C's log does not say why it refused"
log "the silent program refused a new partnership"

# ---------------------------------------------------------------- a flood from many addresses
# A computer that holds many addresses (here 16 more on A's link) fills C's
# connections with frames that trickle in at a byte every 5 s. C has no
# partnership yet: B, coming to set one up, is still answered, and C drops
# each trickling frame once its time is up.
FLOOD=()
for n in $(seq 100 115); do
  ip -n "${NS[A]}" addr add "10.77.0.$n/24" dev "${VETH[A]}" || fail "ip addr add"
  FLOOD+=("10.77.0.$n")
done
on A "$PROBE" "${ADDR[C]}" $PORT flood 50 "${FLOOD[@]}" >"$ROOT/flood.out" 2>&1 &
FLOODER=$!
wait_for 30 "the flood fills PC-C's connections" log_has C "connections are open"
sleep 3
out=$(on B env COMPUTERNAME=PC-B "$PROBE" PC-C $PORT echo) || fail "PC-C did not answer B under the flood: $out"
log "B was answered under the flood: $out"
log_has C "Dropped the connection from '10.77.0.1[01][0-9]'" || fail "PC-C's log does not say whose connection made room"
wait_for 60 "PC-C dropped the trickling frames" log_has C "not received within 30000 ms"
wait "$FLOODER"
sed 's/^/  /' "$ROOT/flood.out"
grep -q "dropped by the program" "$ROOT/flood.out" || fail "the flood did not run"
exit 0
