#!/bin/bash
# Faults of the receiving computer's own disk and files, with two real
# programs: PC-B's spill folder lies on a small file system, so a large item
# from A finds the disk full there (B's log says so; the item arrives once
# there is room); B is killed while it receives a large item (its spill file
# is swept at its next start); A's Settings.dat is cut short while A is
# stopped (A keeps it aside, says so, and never writes over it).
#
#   damaged_state.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#
# Exit 77 (skipped) without root, ip netns, tc or tmpfs. PAIRWELL_E2E_KEEP=1
# keeps the temporary folder.
set -u

# A mount namespace of its own: the small file system goes with the script.
if [ "${PW_PRIVATE_MOUNTS:-0}" != 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  PW_PRIVATE_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

pw_programs "$@"

pw_netns_init e2e.DamagedState
[ "${PW_PRIVATE_MOUNTS:-0}" = 1 ] || skip "no private mount namespace (unshare)"
command -v tc >/dev/null 2>&1 || skip "the tc command is not installed"
for side in A B; do pw_add_computer "$side"; done
pw_network_up

pw_make_stores "A B"
pw_partners A B Calendar Contacts Notes

REGISTERED="Received notification (CNotifRegisterEventReceiver)"
registered() { log_count "$1" "$REGISTERED"; }

# B's spill folder on 3 MiB: a frame of 8 MB does not fit.
SPILL_B=$ROOT/B/state/Velmora/Pairwell/Spill
mkdir -p "$SPILL_B" && chmod 700 "$SPILL_B"
mount -t tmpfs -o size=3m,mode=0700 pwspill "$SPILL_B" || skip "a tmpfs cannot be mounted here"
PW_ON_EXIT=unmount_spill
unmount_spill() { umount "$SPILL_B" 2>/dev/null; }
spill_files() { ls "$SPILL_B" 2>/dev/null | grep -c '^vm.*\.tmp$'; }

pw_start_program A "$VMPAIRWELL" /silent
pw_start_program B "$VMPAIRWELL" /silent
both_registered() { [ "$(registered A)" -ge 1 ] && [ "$(registered B)" -ge 1 ]; }
wait_for 60 "both computers see their partner online" both_registered

# ---------------------------------------------------------------- a full disk on B
head -c 8000000 /dev/urandom >"$ROOT/big1.bin"
editor A add-item "$PROFILE" Notes --subject "Big note one" --attach "$ROOT/big1.bin" >/dev/null
wait_for 120 "B's log says its disk is full" log_has B "No space left on device"
log_has B "Error in reading socket for connection from '${ADDR[A]}'" || fail "B's log does not name the sender"
logs_of B | grep "No space left on device" | head -2 | sed 's/^/  B: /'
has_item B Notes "Big note one" && fail "the item reached B although its disk was full"
mount -o remount,size=200m "$SPILL_B" || fail "remount"
# The next synchronisation (a change on A starts it) sends it again.
editor A add-item "$PROFILE" Notes --subject "Small note one" >/dev/null
wait_for 180 "the item reached B once there was room" has_item B Notes "Big note one"

# ---------------------------------------------------------------- B killed while it receives
# A slow link, so the receive takes a while.
ip netns exec "${NS[A]}" tc qdisc add dev "${VETH[A]}" root tbf rate 40mbit burst 32kbit latency 400ms || skip "tc cannot shape the link (tbf)"
head -c 40000000 /dev/urandom >"$ROOT/big2.bin"
editor A add-item "$PROFILE" Notes --subject "Big note two" --attach "$ROOT/big2.bin" >/dev/null
receiving() { [ "$(spill_files)" -ge 1 ]; }
wait_for 120 "B receives into a spill file" receiving
sleep 1
kill -KILL "${PID[B]}"
wait "${PID[B]}" 2>/dev/null
PID[B]=
LEFT=$(spill_files)
[ "$LEFT" -ge 1 ] || fail "the kill left no spill file behind; nothing to sweep"
log "the kill left $LEFT spill file(s), $(du -sk "$SPILL_B" | cut -f1) KiB"
ip netns exec "${NS[A]}" tc qdisc del dev "${VETH[A]}" root
REG_A=$(registered A)
pw_start_program B "$VMPAIRWELL" /silent
wait_for 60 "B swept the leftover at its start" log_has B "Removed $LEFT spill files"
b_back() { [ "$(registered A)" -gt "$REG_A" ]; }
wait_for 60 "B registered with A again" b_back
editor A add-item "$PROFILE" Notes --subject "Small note two" >/dev/null
wait_for 240 "the item reached B after the restart" has_item B Notes "Big note two"
[ "$(spill_files)" = 0 ] || fail "spill files are left after the transfer"

# ---------------------------------------------------------------- A's settings cut short
SETTINGS_A=$ROOT/A/data/Velmora/Pairwell/Settings.dat
kill -TERM "${PID[A]}"
wait "${PID[A]}" 2>/dev/null
PID[A]=
SIZE=$(stat -c %s "$SETTINGS_A")
head -c $((SIZE / 2)) "$SETTINGS_A" >"$ROOT/half.dat"
cp "$ROOT/half.dat" "$SETTINGS_A"
pw_start_program A "$VMPAIRWELL" /silent
wait_for 60 "A's log says its settings are damaged" log_has A "Settings.dat' is damaged"
KEPT=$(ls "$ROOT"/A/data/Velmora/Pairwell/Settings.dat.damaged-* 2>/dev/null | head -1)
[ -n "$KEPT" ] || fail "A did not keep the damaged file"
logs_of A | grep "is damaged" | tail -1 | sed 's/^/  A: /'
sleep 5
kill -TERM "${PID[A]}"
wait "${PID[A]}" 2>/dev/null
PID[A]=
cmp -s "$KEPT" "$ROOT/half.dat" || fail "the kept file is not the damaged file as it was"
log "A kept the damaged settings as $(basename "$KEPT"), byte for byte, after its own saves"
exit 0
