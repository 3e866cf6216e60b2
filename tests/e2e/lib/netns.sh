# Simulated computers for the whole-system tests and scripts: each computer
# is a network namespace joined to the others through a bridge in a hub
# namespace, with its own HOME, XDG folders, machine hive, COMPUTERNAME
# ("PC-<side>") and hosts file. Source this file, then:
#
#   pw_netns_init NAME            checks root and ip netns (exit 77 when they
#                                 are missing), makes ROOT, sets the traps
#   pw_add_computer SIDE          one computer (SIDE: A, B, C, ...)
#   pw_network_up                 hosts files naming every computer
#   on SIDE COMMAND...            runs a command as that computer
#   as_computer SIDE              fills CMD with that prefix ("${CMD[@]}" ...
#                                 & gives the program's own pid in $!)
#   pw_start_program SIDE PROGRAM [ARGS...]   PID[SIDE], output in $ROOT/SIDE/program.out
#   pw_link_down SIDE / pw_link_up SIDE
#   logs_of SIDE, log_has SIDE TEXT, log_count SIDE TEXT, program_alive PID
#   wait_for SECONDS DESCRIPTION COMMAND...
#   fail TEXT / skip TEXT / log TEXT
#
# The caller may set PW_ON_EXIT (a function name) to run before the clean-up
# and PW_PRINT_LOGS=0 to keep a failure quiet. PAIRWELL_E2E_KEEP=1 keeps ROOT.

PW_SIDES=()
declare -A PID NS VETH ADDR
FAILED=0
INTERRUPTED=0

log() { echo "[$(date +%T)] $*"; }

skip() {
  echo "[  SKIPPED ] $NAME: $*"
  exit 77
}

fail() {
  echo "FAILURE: $*"
  FAILED=1
  exit 1
}

as_computer() {
  local side=$1 home=$ROOT/$1
  CMD=(ip netns exec "${NS[$side]}" env -i
    PATH=/usr/bin:/bin LANG=C.UTF-8
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
    PAIRWELL_MACHINE_HIVE="$home/machine.reg" COMPUTERNAME="PC-$side" QT_QPA_PLATFORM=offscreen
    ${PW_EXTRA_ENV[@]+"${PW_EXTRA_ENV[@]}"})
}

on() {
  local CMD
  as_computer "$1"
  shift
  "${CMD[@]}" "$@"
}

pw_print_logs() {
  local side f
  for side in "${PW_SIDES[@]}"; do
    echo "======== PC-$side program output ========"
    tail -n 200 "$ROOT/$side/program.out" 2>/dev/null
    for f in "$ROOT/$side"/data/Velmora/Pairwell/Logs/*.txt; do
      [ -f "$f" ] || continue
      echo "======== PC-$side log $(basename "$f") ========"
      tail -n "${PW_LOG_LINES:-100000}" "$f"
    done
  done
}

pw_stop_programs() {
  local side pid n
  for side in "${PW_SIDES[@]}"; do [ -n "${PID[$side]:-}" ] && kill -TERM "${PID[$side]}" 2>/dev/null; done
  for side in "${PW_SIDES[@]}"; do
    pid=${PID[$side]:-}
    [ -n "$pid" ] || continue
    for ((n = 0; n < 30; n++)); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    PID[$side]=
  done
}

# Runs on every exit; each step may fail without skipping the next, also
# when the caller runs with set -e.
pw_cleanup() {
  local rc=$? side
  set +e
  [ "$FAILED" = 1 ] && rc=1
  [ -n "${PW_ON_EXIT:-}" ] && "$PW_ON_EXIT" "$rc"
  pw_stop_programs
  [ "$rc" != 0 ] && [ "$rc" != 77 ] && [ "$INTERRUPTED" = 0 ] && [ "${PW_PRINT_LOGS:-1}" = 1 ] && pw_print_logs
  for side in "${PW_SIDES[@]}"; do
    ip netns del "${NS[$side]}" 2>/dev/null
    rm -rf "/etc/netns/${NS[$side]}"
  done
  [ -n "${PW_HUB:-}" ] && ip netns del "$PW_HUB" 2>/dev/null
  # /etc/netns is shared with every other namespace on the machine: only a
  # folder this run made goes again, and only when nothing else is in it.
  [ "${PW_NETNS_DIR_MADE:-0}" = 1 ] && rmdir /etc/netns 2>/dev/null
  if [ -n "${ROOT:-}" ]; then
    if [ "${PAIRWELL_E2E_KEEP:-0}" = 1 ]; then echo "kept $ROOT"; else rm -rf "$ROOT"; fi
  fi
  if [ "$INTERRUPTED" = 1 ]; then echo "stopped"
  elif [ "$rc" = 0 ]; then echo "[       OK ] $NAME"
  elif [ "$rc" != 77 ]; then echo "[  FAILED  ] $NAME"; fi
  exit "$rc"
}

pw_netns_init() {
  NAME=$1
  [ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
  command -v ip >/dev/null 2>&1 || skip "the ip command is not installed"
  ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
  PW_TAG=$$$RANDOM
  PW_TAG=${PW_TAG:0:9}
  ROOT=$(mktemp -d /tmp/pairwell-e2e-XXXXXX)
  [ -d /etc/netns ] && PW_NETNS_DIR_MADE=0 || PW_NETNS_DIR_MADE=1
  trap pw_cleanup EXIT
  trap 'INTERRUPTED=1; exit 130' INT TERM
  PW_HUB=pwe2e-$PW_TAG-hub
  ip netns add "$PW_HUB" 2>/dev/null || { PW_HUB=; skip "network namespaces cannot be made here (ip netns add failed)"; }
  ip -n "$PW_HUB" link add br0 type bridge || fail "ip link add bridge"
  ip -n "$PW_HUB" link set br0 up
}

pw_add_computer() {
  local side=$1 n=$((${#PW_SIDES[@]} + 1)) hub=ph$PW_TAG$1
  PW_SIDES+=("$side")
  NS[$side]=pwe2e-$PW_TAG-$side
  VETH[$side]=pw$PW_TAG$side
  ADDR[$side]=10.77.0.$n
  ip netns add "${NS[$side]}" || fail "ip netns add ${NS[$side]}"
  ip link add "${VETH[$side]}" type veth peer name "$hub" || fail "ip link add veth for PC-$side"
  ip link set "${VETH[$side]}" netns "${NS[$side]}" || fail "veth into ${NS[$side]}"
  ip link set "$hub" netns "$PW_HUB" || fail "veth into the hub"
  ip -n "$PW_HUB" link set "$hub" master br0
  ip -n "$PW_HUB" link set "$hub" up
  ip -n "${NS[$side]}" addr add "${ADDR[$side]}/24" dev "${VETH[$side]}"
  ip -n "${NS[$side]}" link set lo up
  ip -n "${NS[$side]}" link set "${VETH[$side]}" up
  mkdir -p "$ROOT/$side/run" && chmod 700 "$ROOT/$side/run"
}

# ip netns exec binds /etc/netns/<name>/hosts over /etc/hosts.
pw_network_up() {
  local side other hosts
  hosts='127.0.0.1 localhost\n'
  for other in "${PW_SIDES[@]}"; do hosts+="${ADDR[$other]} PC-$other\n"; done
  for side in "${PW_SIDES[@]}"; do
    mkdir -p "/etc/netns/${NS[$side]}"
    printf "$hosts" >"/etc/netns/${NS[$side]}/hosts"
  done
}

pw_link_down() { ip -n "${NS[$1]}" link set "${VETH[$1]}" down; }
pw_link_up() { ip -n "${NS[$1]}" link set "${VETH[$1]}" up; }

pw_start_program() {
  local side=$1 CMD
  shift
  as_computer "$side"
  "${CMD[@]}" "$@" >>"$ROOT/$side/program.out" 2>&1 &
  PID[$side]=$!
}

logs_of() { cat "$ROOT/$1"/data/Velmora/Pairwell/Logs/*.txt 2>/dev/null; }
log_has() { logs_of "$1" | grep -q -- "$2"; }
log_count() { logs_of "$1" | grep -c -- "$2"; }
program_alive() { kill -0 "$1" 2>/dev/null; }

# wait_for SECONDS DESCRIPTION COMMAND...: polls until the command succeeds.
wait_for() {
  local seconds=$1 what=$2 end
  shift 2
  end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    "$@" && { log "$what"; return 0; }
    sleep 1
  done
  "$@" && { log "$what"; return 0; }
  fail "not within ${seconds}s: $what"
}
