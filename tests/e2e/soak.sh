#!/bin/bash
# Two real VmPairwell programs (PC-A and PC-B, lib/netns.sh) pairing a
# folder "Soak" below their Notes folders (a folder of the user's own, so a
# rename on either side goes to the other), edited by the store editor on both
# sides while they synchronise, and judged by what both folders hold
# afterwards.
#
#   soak.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP [options]
#     --rounds N       rounds of: random adds, changes and deletes on both
#                      sides (and now and then a folder rename), a SIGKILL of
#                      a random side at a random moment of the
#                      synchronisation, a restart, synchronising until quiet
#                      and the check (default 30)
#     --edits N        edits per side and round (default 20)
#     --load SECONDS   instead of rounds: both sides edit at --rate edits per
#                      second for that long while the programs synchronise,
#                      nobody is killed; then the check
#     --rate R         edits per second in --load (default 50)
#     --settle S       in --load, how long the programs may take to bring both
#                      folders level afterwards (default 1080 seconds)
#     --seed S         the random choices (default: from the clock)
#     --sanitizer-logs fail when a program wrote an AddressSanitizer or
#                      UndefinedBehaviorSanitizer report; in --load, folders
#                      that are not level within --settle are then reported,
#                      not failed (a sanitizer build synchronises slowly)
#
# The check after every round: both folders hold the same items, every item
# that was made and not deleted is there once, no deleted item came back.
# It prints the rounds, the kills and each difference. Exit 77 without root.
set -u
export LC_ALL=C
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/lib/netns.sh"

VMPAIRWELL=${1:?VmPairwell}
STOREEDITOR=${2:?storeeditor}
SETUP=${3:?pairwell_e2e_setup}
shift 3
ROUNDS=30
EDITS=20
LOAD=0
RATE=50
SETTLE=1080
SEED=$(date +%s)
SANITIZER=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --edits) EDITS=$2; shift 2 ;;
    --load) LOAD=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --settle) SETTLE=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --sanitizer-logs) SANITIZER=1; shift ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
RANDOM=$SEED
PROFILE=Outlook
KILLS=0
MIDRUN=0
DIFFERENCES=0
PW_LOG_LINES=300

if [ "$LOAD" != 0 ]; then NAME=e2e.Load; else NAME=e2e.Soak; fi
pw_netns_init "$NAME"
if [ "$SANITIZER" = 1 ]; then
  mkdir -p "$ROOT/sanitizer"
  PW_EXTRA_ENV=(ASAN_OPTIONS="log_path=$ROOT/sanitizer/asan:detect_leaks=0:abort_on_error=0"
    UBSAN_OPTIONS="log_path=$ROOT/sanitizer/ubsan:print_stacktrace=1")
fi
pw_add_computer A
pw_add_computer B
pw_network_up
log "seed $SEED"

editor() {
  local side=$1
  shift
  on "$side" "$STOREEDITOR" "$@" || fail "PC-$side: storeeditor $*"
}

declare -A NOTES SOAK
for side in A B; do
  editor "$side" create-profile "$PROFILE" >/dev/null
  editor "$side" create-store "$PROFILE" "Personal Folders" >/dev/null
  editor "$side" create-folder "$PROFILE" Notes/Soak IPF.StickyNote >/dev/null
  out=$(on "$side" "$SETUP" folders "$PROFILE" Notes/Soak) || fail "PC-$side: folders: $out"
  while read -r kind id; do
    [ "$kind" = Notes ] && NOTES[$side]=$id
    [ "$kind" = Notes/Soak ] && SOAK[$side]=$id
  done <<<"$out"
done
GROUP="{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"
# Notes includes its subfolders, so the pair below it is validated (renames).
on A "$SETUP" configure "$PROFILE" PC-B "$PROFILE" "$GROUP" "Notes+:${NOTES[A]}=${NOTES[B]}" \
  "Notes/Soak:${SOAK[A]}=${SOAK[B]}" >/dev/null || fail "PC-A: configure"
on B "$SETUP" configure "$PROFILE" PC-A "$PROFILE" "$GROUP" "Notes+:${NOTES[B]}=${NOTES[A]}" \
  "Notes/Soak:${SOAK[B]}=${SOAK[A]}" >/dev/null || fail "PC-B: configure"

# The paired folder: the one subfolder of Notes (found by its place, since a
# rename on either side changes its name).
folder_of() {
  local name
  name=$(on "$1" "$STOREEDITOR" list-folders "$PROFILE" 2>/dev/null |
    awk '/^Notes  IPF\.StickyNote$/ { n = 1; next } n && /^  [^ ]/ { sub(/^  /, ""); sub(/  IPF\.StickyNote$/, ""); print; exit } /^[^ ]/ { n = 0 }')
  [ -n "$name" ] && echo "Notes/$name"
}
subjects_of() {
  local folder
  folder=$(folder_of "$1")
  [ -n "$folder" ] || return 1
  on "$1" "$STOREEDITOR" list-items "$PROFILE" "$folder" 2>/dev/null | cut -d' ' -f3- | sed 's/^ *//' | sort
}

REGISTERED="Received notification (CNotifRegisterEventReceiver)"
CLOSED="Received notification (CNotifSyncClose)"
start_side() {
  pw_start_program "$1" "$VMPAIRWELL" /silent
  wait_for 90 "PC-$1 started" log_has "$1" "Creating main toolbar"
}
registered_since() { [ "$(log_count A "$REGISTERED")" -gt "$1" ] && [ "$(log_count B "$REGISTERED")" -gt "$2" ]; }

start_side A
start_side B
wait_for 90 "both computers see their partner online" registered_since 0 0

# What the person did: every subject made, every subject deleted.
CREATED=$ROOT/created.txt
DELETED=$ROOT/deleted.txt
: >"$CREATED"
: >"$DELETED"
record_edits() {
  sed -n 's/^added //p' "$1" >>"$CREATED"
  sed -n 's/^deleted //p' "$1" >>"$DELETED"
}

edit_side() {
  local side=$1 count=$2 rate=$3 out=$4 folder
  folder=$(folder_of "$side")
  [ -n "$folder" ] || { echo "PC-$side: no Notes folder" >"$out.err"; return 1; }
  on "$side" "$STOREEDITOR" random-edits "$PROFILE" "$folder" --count "$count" --rate "$rate" \
    --seed "$RANDOM$RANDOM" --tag "$side" >"$out" 2>"$out.err"
}

# Each side adds one item, which starts its own synchronisation; both runs
# are awaited (the partner logs the closing message of each). A side's item
# may instead travel in the partner's run (which read the folder before this
# side saw its own change): then both items have crossed and no
# synchronisation has started or closed for 10 seconds.
STARTED="Starting synchronization."
activity() {
  echo "$(log_count A "$STARTED") $(log_count B "$STARTED") $(log_count A "$CLOSED") $(log_count B "$CLOSED")"
}
crossed() {
  subjects_of B | grep -qx -- "A-marker-$1" && subjects_of A | grep -qx -- "B-marker-$1"
}
sync_both() {
  local tag=$1 closedA closedB folder side now last= since=$SECONDS
  closedA=$(log_count A "$CLOSED")
  closedB=$(log_count B "$CLOSED")
  for side in A B; do
    folder=$(folder_of "$side")
    on "$side" "$STOREEDITOR" add-item "$PROFILE" "$folder" --subject "$side-marker-$tag" >/dev/null || return 1
    echo "$side-marker-$tag" >>"$CREATED"
  done
  local end=$((SECONDS + 180))
  while [ $SECONDS -lt $end ]; do
    [ "$(log_count B "$CLOSED")" -gt "$closedB" ] && [ "$(log_count A "$CLOSED")" -gt "$closedA" ] && return 0
    now=$(activity)
    if [ "$now" != "$last" ]; then
      last=$now
      since=$SECONDS
    elif [ $((SECONDS - since)) -ge 10 ] && crossed "$tag"; then
      return 0
    fi
    sleep 1
  done
  return 1
}

# A synchronisation is open on a side from the partner's set-up message to
# its closing message (the side that receives them is the passive one).
# A run is open when its computer has started more runs since the round's
# mark than its partner has closed (the partner logs the closing message).
runs_open() {
  [ $(($(log_count A "$STARTED") - startedA)) -gt $(($(log_count B "$CLOSED") - closedB)) ] ||
    [ $(($(log_count B "$STARTED") - startedB)) -gt $(($(log_count A "$CLOSED") - closedA)) ]
}

# Prints each difference; returns how many there are.
check() {
  local what=$1 a b expected n=0
  a=$(subjects_of A) || { echo "  PC-A: the folder cannot be read"; return 1; }
  b=$(subjects_of B) || { echo "  PC-B: the folder cannot be read"; return 1; }
  expected=$(sort -u "$CREATED" | comm -23 - <(sort -u "$DELETED"))
  while read -r s; do [ -n "$s" ] && { echo "  lost on PC-A: $s"; n=$((n + 1)); }; done < <(comm -23 <(echo "$expected") <(echo "$a" | sort -u))
  while read -r s; do [ -n "$s" ] && { echo "  lost on PC-B: $s"; n=$((n + 1)); }; done < <(comm -23 <(echo "$expected") <(echo "$b" | sort -u))
  for side in A B; do
    local list
    if [ $side = A ]; then list=$a; else list=$b; fi
    while read -r s; do [ -n "$s" ] && { echo "  duplicated on PC-$side: $s"; n=$((n + 1)); }; done < <(echo "$list" | uniq -d)
    while read -r s; do [ -n "$s" ] && { echo "  resurrected on PC-$side: $s"; n=$((n + 1)); }; done < <(echo "$list" | sort -u | comm -12 - <(sort -u "$DELETED"))
  done
  while read -r s; do [ -n "$s" ] && { echo "  only on one side: $s"; n=$((n + 1)); }; done < <(comm -3 <(echo "$a" | sort -u) <(echo "$b" | sort -u) | sed 's/^\t//')
  log "$what: $(echo "$a" | grep -c .) items on PC-A, $(echo "$b" | grep -c .) on PC-B, $n differences"
  return $((n > 100 ? 100 : n))
}

# Returns 1 when both folders are not level within the time given.
settle() {
  local tag=$1 budget=${2:-1080} k=0 end
  end=$((SECONDS + budget))
  while [ $SECONDS -lt $end ]; do
    k=$((k + 1))
    sync_both "$tag-$k" || log "no complete synchronisation within 180s"
    # Quiet: both sides hold the same items (the check says what else).
    [ "$(subjects_of A)" = "$(subjects_of B)" ] && return 0
  done
  return 1
}

sanitizer_reports() {
  [ "$SANITIZER" = 1 ] || return 0
  local found=0 f
  for f in "$ROOT"/sanitizer/*; do
    [ -s "$f" ] || continue
    found=1
    echo "======== sanitizer report $(basename "$f") ========"
    head -n 80 "$f"
  done
  for side in A B; do
    if grep -q "runtime error:\|ERROR: AddressSanitizer" "$ROOT/$side/program.out" 2>/dev/null; then
      found=1
      echo "======== PC-$side sanitizer output ========"
      grep -A 30 "runtime error:\|ERROR: AddressSanitizer" "$ROOT/$side/program.out" | head -n 80
    fi
  done
  return $found
}

if [ "$LOAD" != 0 ]; then
  log "both sides edit at $RATE edits per second for ${LOAD}s while synchronising"
  count=$((LOAD * RATE))
  edit_side A "$count" "$RATE" "$ROOT/load-A.txt" &
  EA=$!
  edit_side B "$count" "$RATE" "$ROOT/load-B.txt" &
  EB=$!
  while kill -0 $EA 2>/dev/null || kill -0 $EB 2>/dev/null; do
    for side in A B; do program_alive "${PID[$side]}" || fail "PC-$side ended during the load"; done
    sleep 5
  done
  wait $EA || fail "PC-A: the store editor failed: $(cat "$ROOT/load-A.txt.err")"
  wait $EB || fail "PC-B: the store editor failed: $(cat "$ROOT/load-B.txt.err")"
  record_edits "$ROOT/load-A.txt"
  record_edits "$ROOT/load-B.txt"
  log "edits done: $(grep -c . "$CREATED") added, $(grep -c . "$DELETED") deleted"
  if settle load "$SETTLE"; then
    check "after the load"
    DIFFERENCES=$?
  elif [ "$SANITIZER" = 1 ]; then
    log "the folders were not level within ${SETTLE}s: $(subjects_of A | grep -c .) items on PC-A, $(subjects_of B | grep -c .) on PC-B (not judged)"
  else
    check "after the load (not level within ${SETTLE}s)"
    DIFFERENCES=$?
  fi
  for side in A B; do program_alive "${PID[$side]}" || fail "PC-$side ended"; done
  sanitizer_reports || fail "the sanitizers reported errors"
  log "load ${LOAD}s at $RATE edits/s per side: $DIFFERENCES differences"
  [ "$DIFFERENCES" = 0 ] || fail "$DIFFERENCES differences"
  exit 0
fi

for ((round = 1; round <= ROUNDS; round++)); do
  log "---- round $round"
  edit_side A "$EDITS" 20 "$ROOT/round-A.txt" &
  EA=$!
  edit_side B "$EDITS" 20 "$ROOT/round-B.txt" &
  EB=$!
  wait $EA || fail "PC-A: the store editor failed: $(cat "$ROOT/round-A.txt.err")"
  wait $EB || fail "PC-B: the store editor failed: $(cat "$ROOT/round-B.txt.err")"
  record_edits "$ROOT/round-A.txt"
  record_edits "$ROOT/round-B.txt"
  if [ $((RANDOM % 3)) = 0 ]; then
    side=$([ $((RANDOM % 2)) = 0 ] && echo A || echo B)
    folder=$(folder_of "$side")
    editor "$side" rename-folder "$PROFILE" "$folder" "Soak $round$side" >/dev/null
    log "PC-$side renamed '$folder' to 'Soak $round$side'"
  fi
  # A synchronisation starts on its own after the quiet time; the kill falls
  # at a random moment of it.
  victim=$([ $((RANDOM % 2)) = 0 ] && echo A || echo B)
  startedA=$(log_count A "$STARTED")
  startedB=$(log_count B "$STARTED")
  closedA=$(log_count A "$CLOSED")
  closedB=$(log_count B "$CLOSED")
  end=$((SECONDS + 60))
  while [ $SECONDS -lt $end ] && [ "$(log_count A "$STARTED")" = "$startedA" ] &&
    [ "$(log_count B "$STARTED")" = "$startedB" ]; do sleep 0.02; done
  # A round's runs take a few tenths of a second: the moment is picked in
  # the first quarter second, and whether a run was open then is counted.
  sleep "0.$(printf %02d $((RANDOM % 25)))"
  midrun=0
  if runs_open; then midrun=1; fi
  regA=$(log_count A "$REGISTERED")
  regB=$(log_count B "$REGISTERED")
  kill -KILL "${PID[$victim]}"
  wait "${PID[$victim]}" 2>/dev/null
  PID[$victim]=
  KILLS=$((KILLS + 1))
  if [ "$midrun" = 1 ]; then
    MIDRUN=$((MIDRUN + 1))
    log "SIGKILL to PC-$victim during a synchronisation"
  else
    log "SIGKILL to PC-$victim"
  fi
  start_side "$victim"
  if [ "$victim" = A ]; then
    wait_for 120 "PC-A is partnered again" registered_since "$regA" -1
  else
    wait_for 120 "PC-B is partnered again" registered_since -1 "$regB"
  fi
  settle "r$round" || log "the folders were not level within 1080s"
  check "round $round"
  n=$?
  DIFFERENCES=$((DIFFERENCES + n))
  for side in A B; do program_alive "${PID[$side]}" || fail "PC-$side ended"; done
done
sanitizer_reports || fail "the sanitizers reported errors"
log "rounds $ROUNDS, kills $KILLS ($MIDRUN during a synchronisation), differences $DIFFERENCES"
[ "$DIFFERENCES" = 0 ] || fail "$DIFFERENCES differences"
exit 0
