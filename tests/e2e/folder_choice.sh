#!/bin/bash
# The user's choice of folder pairs on two computers, PC-A and PC-B, as two
# network namespaces (lib/netns.sh) running the real VmPairwell.
#
#   folder_choice.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#
# Calendar and Notes are paired. The user takes Notes out on A (the finished
# edit is applied to A's settings as the main window applies the wizard's
# result, while A is stopped, so that A does not deliver it itself); B then
# starts the next synchronisation with its older tree. Notes stays unpaired
# on both, and a note made on B stays there. Ticked again on A, the pair
# comes back on both with B's note. Exit 77 (skipped) without root or
# ip netns.
set -u

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

pw_programs "$@"

pw_netns_init e2e.FolderChoice
pw_add_computer A
pw_add_computer B
pw_network_up

pw_make_stores "A B"
pw_partners A B Calendar Notes

pairs_of() { on "$1" "$SETUP" pairs 2>/dev/null; }
# paired SIDE KIND: the kind's folder of that computer is in a selected pair.
paired() { pairs_of "$1" | grep -q -- " ${FOLDER[$1.$2]}\$"; }
unpaired() { ! paired "$1" "$2"; }
agreed() { ! pairs_of "$1" | grep -qx pending; }

REGISTERED="Received notification (CNotifRegisterEventReceiver)"
SERVED="Received notification (CNotifSyncTree)"
KEPT="the folder pairs chosen here since the last exchange stay"
start() {
  local side=$1 before
  before=$(log_count "$side" "Creating main toolbar")
  pw_start_program "$side" "$VMPAIRWELL" /silent
  wait_for 60 "PC-$side started" eval '[ "$(log_count '"$side"' "Creating main toolbar")" -gt '"$before"' ]'
}
stop() {
  local side=$1 pid=${PID[$1]} end
  kill -TERM "$pid"
  end=$((SECONDS + 90))
  while program_alive "$pid" && [ $SECONDS -lt $end ]; do sleep 1; done
  program_alive "$pid" && fail "PC-$side did not end within 90s of SIGTERM"
  wait "$pid"
  PID[$side]=
}
# Both see each other: each has registered with the other since the marks.
online_since() { [ "$(log_count A "$REGISTERED")" -gt "$1" ] && [ "$(log_count B "$REGISTERED")" -gt "$2" ]; }
# A synchronisation that B starts: an appointment made on B travels to A.
N=0
sync_from_b() {
  N=$((N + 1))
  local served
  served=$(log_count A "$SERVED")
  editor B add-item "$PROFILE" Calendar --subject "Appointment $N from B" \
    --start 2024-03-0${N}T09:00:00Z --end 2024-03-0${N}T10:00:00Z >/dev/null
  wait_for 180 "B's appointment $N reached A" has_item A Calendar "Appointment $N from B"
  # The run served on A has ended (its second tree exchange included).
  wait_for 60 "A served B's synchronisation $N" eval '[ "$(log_count A "$SERVED")" -ge $((served + 2)) ]'
}

start A
start B
wait_for 60 "both computers see their partner online" online_since 0 0
sleep 1
editor B add-item "$PROFILE" Notes --subject "First note from B" >/dev/null
wait_for 180 "B's first note reached A" has_item A Notes "First note from B"

# ---------------------------------------------------------------- untick Notes on A
stop A
reg_a=$(log_count A "$REGISTERED")
reg_b=$(log_count B "$REGISTERED")
on A "$SETUP" edit $(pair A B Calendar) || fail "PC-A: the edit taking Notes out"
pairs_of A | grep -qx pending || fail "PC-A: the edit is not pending"
unpaired A Notes || fail "PC-A: Notes still paired after the edit"
start A
wait_for 90 "both computers see their partner online again" online_since "$reg_a" "$reg_b"
sleep 1
editor B add-item "$PROFILE" Notes --subject "Second note from B" >/dev/null
sync_from_b
unpaired A Notes || fail "PC-A: Notes paired again by B's synchronisation"
wait_for 30 "B's tree no longer pairs Notes" unpaired B Notes
log_has A "$KEPT" || fail "PC-A did not say that it kept its choice against B's tree"
wait_for 30 "PC-A's choice is agreed" agreed A
# A later run from B keeps it so, and nothing moves in Notes.
sync_from_b
unpaired A Notes || fail "PC-A: Notes paired again by a later synchronisation"
unpaired B Notes || fail "PC-B: Notes paired again by a later synchronisation"
paired A Calendar && paired B Calendar || fail "Calendar is no longer paired"
has_item A Notes "Second note from B" && fail "a note made on B reached A while Notes was not paired"
log "Notes stays unpaired on both computers"

# ---------------------------------------------------------------- tick Notes again on A
stop A
reg_a=$(log_count A "$REGISTERED")
reg_b=$(log_count B "$REGISTERED")
on A "$SETUP" edit $(pair A B Calendar) $(pair A B Notes) || fail "PC-A: the edit adding Notes"
start A
wait_for 90 "both computers see their partner online again" online_since "$reg_a" "$reg_b"
sleep 1
sync_from_b
wait_for 60 "B's tree pairs Notes again" paired B Notes
paired A Notes || fail "PC-A: Notes not paired after ticking it again"
wait_for 180 "the note made on B while unpaired reached A" has_item A Notes "Second note from B"
wait_for 30 "PC-A's choice is agreed" agreed A

stop A
stop B
exit 0
