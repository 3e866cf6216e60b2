# Stores and partnerships on the simulated computers of lib/netns.sh. Source
# this file after netns.sh.
#
#   pw_programs VMPAIRWELL STOREEDITOR PAIRWELL_E2E_SETUP
#                                     the programs under test (the script's
#                                     own arguments); PROFILE is the profile
#                                     each computer gets
#   editor SIDE ARGS...               the store editor as that computer (a
#                                     failure fails the run)
#   pw_make_stores "SIDES" [FOLDER...]  on each computer of SIDES ("A B"), a
#                                     profile with a store and the named
#                                     folders in it; FOLDER[SIDE.KIND] is the
#                                     entry id of each folder the setup tool
#                                     lists, the named ones included
#   pair HERE THERE KIND              one folder pair as the setup tool takes it
#   pw_partners HERE THERE KIND...    the partnership of the two, on both,
#                                     pairing the kinds named; GROUP is its id
#   has_item SIDE FOLDER TEXT         an item of that folder lists TEXT

declare -A FOLDER

pw_programs() {
  VMPAIRWELL=${1:?VmPairwell}
  STOREEDITOR=${2:?storeeditor}
  SETUP=${3:?pairwell_e2e_setup}
  PROFILE=Outlook
}

editor() {
  local side=$1
  shift
  on "$side" "$STOREEDITOR" "$@" || fail "PC-$side: storeeditor $*"
}

pw_make_stores() {
  local sides=$1 side folder out kind id
  shift
  for side in $sides; do
    editor "$side" create-profile "$PROFILE" >/dev/null
    editor "$side" create-store "$PROFILE" "Personal Folders" >/dev/null
    for folder in "$@"; do editor "$side" create-folder "$PROFILE" "$folder" >/dev/null; done
    out=$(on "$side" "$SETUP" folders "$PROFILE" "$@") || fail "PC-$side: folders: $out"
    while read -r kind id; do FOLDER[$side.$kind]=$id; done <<<"$out"
  done
}

pair() { echo "$3:${FOLDER[$1.$3]}=${FOLDER[$2.$3]}"; }

pw_partners() {
  local here=$1 there=$2 kind
  local -a mine=() theirs=()
  shift 2
  for kind in "$@"; do
    mine+=("$(pair "$here" "$there" "$kind")")
    theirs+=("$(pair "$there" "$here" "$kind")")
  done
  GROUP="{$(tr a-f A-F </proc/sys/kernel/random/uuid)}"
  on "$here" "$SETUP" configure "$PROFILE" "PC-$there" "$PROFILE" "$GROUP" "${mine[@]}" >/dev/null ||
    fail "PC-$here: configure"
  on "$there" "$SETUP" configure "$PROFILE" "PC-$here" "$PROFILE" "$GROUP" "${theirs[@]}" >/dev/null ||
    fail "PC-$there: configure"
}

has_item() { on "$1" "$STOREEDITOR" list-items "$PROFILE" "$2" 2>/dev/null | grep -q -- "$3"; }
