#!/bin/bash
# Two computers, PC-A and PC-B, as two network namespaces (lib/netns.sh).
# Each runs the real VmPairwell (offscreen, silent) with its own HOME, XDG folders, machine hive, COMPUTERNAME and hosts file; the store editor
# plays the person who edits the mail client on each side.
#
#   two_computers.sh VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#
# The flow: items added on A reach B by auto-sync and back, mail in the Inbox
# and in a subfolder of it included; with the link
# down both programs notice the partner offline; with the link up again a new
# item still travels; SIGTERM ends both programs with exit code 0.
# Exit 77 (skipped) without root or ip netns. PAIRWELL_E2E_KEEP=1 keeps the
# temporary folder.
set -u

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/lib/netns.sh"
. "$HERE/lib/stores.sh"

# --run A|B COMMAND...: runs a command as one computer of a running demo.
DEMO_ENV=${TMPDIR:-/tmp}/pairwell-demo.env
if [ "${1:-}" = --run ]; then
  [ -f "$DEMO_ENV" ] || { echo "no demo is running ($DEMO_ENV is missing)" >&2; exit 1; }
  . "$DEMO_ENV"
  NS[A]=$NS_A
  NS[B]=$NS_B
  side=${2:?A or B}
  shift 2
  on "$side" "$@"
  exit $?
fi

pw_programs "$@"

demo_env_cleanup() { [ "${PAIRWELL_E2E_HOLD:-0}" = 1 ] && rm -f "$DEMO_ENV"; }
PW_ON_EXIT=demo_env_cleanup

# ---------------------------------------------------------------- network
pw_netns_init e2e.TwoComputers
pw_add_computer A
pw_add_computer B
pw_network_up
NS_A=${NS[A]}
NS_B=${NS[B]}
VETH_A=${VETH[A]}
ADDR_A=${ADDR[A]}
ADDR_B=${ADDR[B]}

# ---------------------------------------------------------------- computers
pw_make_stores "A B" Inbox/Projects
# Mail too: the Inbox and its subfolder Projects.
pw_partners A B Calendar Contacts Notes Inbox Inbox/Projects

# ---------------------------------------------------------------- programs

pw_start_program A "$VMPAIRWELL" /silent
PID_A=${PID[A]}
pw_start_program B "$VMPAIRWELL" /silent
PID_B=${PID[B]}
wait_for 60 "PC-A started" log_has A "Creating main toolbar"
wait_for 60 "PC-B started" log_has B "Creating main toolbar"

# Each side's event receiver registers with its partner; a synchronisation
# asked for while the partner looks offline is skipped, so changes are made
# only once both see each other.
REGISTERED="Received notification (CNotifRegisterEventReceiver)"
registered_since() { [ "$(log_count A "$REGISTERED")" -gt "$1" ] && [ "$(log_count B "$REGISTERED")" -gt "$2" ]; }
wait_for 60 "both computers see their partner online" registered_since 0 0
sleep 1

# The demo stops here and leaves both computers running.
if [ "${PAIRWELL_E2E_HOLD:-0}" = 1 ]; then
  cat <<INFO

Two computers are running VmPairwell (offscreen, silent), partnered with auto-sync on:
  PC-A: network namespace $NS_A, address $ADDR_A, HOME $ROOT/A, program pid $PID_A
  PC-B: network namespace $NS_B, address $ADDR_B, HOME $ROOT/B, program pid $PID_B
Folders Calendar, Contacts, Notes, Inbox and Inbox/Projects are paired (first synchronisation keeps
both sides).

Things to try (in another terminal, as root):
  ${PAIRWELL_DEMO_RUN:-$0 --run} A $STOREEDITOR add-item $PROFILE Calendar --subject "Hello from A" --start 2024-03-01T09:00:00Z --end 2024-03-01T10:00:00Z
  ${PAIRWELL_DEMO_RUN:-$0 --run} B $STOREEDITOR list-items $PROFILE Calendar      (after the 5 s quiet time)
  ${PAIRWELL_DEMO_RUN:-$0 --run} A $STOREEDITOR add-item $PROFILE Inbox/Projects --subject "Mail from A" --to ann@example.org
  ${PAIRWELL_DEMO_RUN:-$0 --run} B $STOREEDITOR list-items $PROFILE Inbox/Projects
  ip -n $NS_A link set $VETH_A down      (after about 18 s both logs say "Heartbit timeout detected")
  ip -n $NS_A link set $VETH_A up
  tail -f $ROOT/A/data/Velmora/Pairwell/Logs/*.txt
  ${PAIRWELL_DEMO_RUN:-$0 --run} A $STOREEDITOR list-items $PROFILE Notes
The programs run offscreen (no window); their logs and the store editor show what they do.

Press Ctrl-C to stop both programs and remove the namespaces and $ROOT.
INFO
  printf 'ROOT=%q\nNS_A=%q\nNS_B=%q\n' "$ROOT" "$NS_A" "$NS_B" >"$DEMO_ENV"
  while program_alive "$PID_A" || program_alive "$PID_B"; do sleep 1; done
  echo "both programs have ended"
  exit 0
fi

# ---------------------------------------------------------------- auto-sync
editor A add-item "$PROFILE" Calendar --subject "Dentist from A" --start 2024-03-01T09:00:00Z --end 2024-03-01T10:00:00Z >/dev/null
editor A add-item "$PROFILE" Contacts --subject "Ann from A" >/dev/null
wait_for 180 "A's appointment reached B" has_item B Calendar "Dentist from A"
wait_for 120 "A's contact reached B" has_item B Contacts "Ann from A"

editor B add-item "$PROFILE" Notes --subject "Note from B" >/dev/null
wait_for 180 "B's note reached A" has_item A Notes "Note from B"

# Mail, in the Inbox and in its subfolder.
editor B add-item "$PROFILE" Inbox/Projects --subject "Plans from B" --to ann@example.org >/dev/null
editor B add-item "$PROFILE" Inbox --subject "Mail from B" --to ann@example.org >/dev/null
wait_for 180 "B's mail reached A" has_item A Inbox "Mail from B"
wait_for 180 "B's mail in Inbox/Projects reached A" has_item A Inbox/Projects "Plans from B"

# ---------------------------------------------------------------- offline
program_alive "$PID_A" || fail "PC-A ended early"
program_alive "$PID_B" || fail "PC-B ended early"
before_a=$(log_count A "Heartbit timeout detected")
before_b=$(log_count B "Heartbit timeout detected")
pw_link_down A
log "link down"
a_offline() { [ "$(log_count A "Heartbit timeout detected")" -gt "$before_a" ]; }
b_offline() { [ "$(log_count B "Heartbit timeout detected")" -gt "$before_b" ]; }
wait_for 90 "PC-A noticed PC-B offline" a_offline
wait_for 90 "PC-B noticed PC-A offline" b_offline

reg_a=$(log_count A "$REGISTERED")
reg_b=$(log_count B "$REGISTERED")
pw_link_up A
log "link up"
wait_for 90 "both computers see their partner online again" registered_since "$reg_a" "$reg_b"
sleep 1
editor A add-item "$PROFILE" Calendar --subject "After the outage" --start 2024-03-02T09:00:00Z --end 2024-03-02T09:30:00Z >/dev/null
wait_for 240 "an item made after the outage reached B" has_item B Calendar "After the outage"

# ---------------------------------------------------------------- exit
for side in A B; do
  pid=$PID_A
  [ "$side" = B ] && pid=$PID_B
  kill -TERM "$pid"
  end=$((SECONDS + 90))
  while program_alive "$pid" && [ $SECONDS -lt $end ]; do sleep 1; done
  program_alive "$pid" && fail "PC-$side did not end within 90s of SIGTERM"
  wait "$pid"
  rc=$?
  PID[$side]=
  [ "$rc" = 0 ] || fail "PC-$side ended with exit code $rc"
  log "PC-$side ended with exit code 0"
done
exit 0
