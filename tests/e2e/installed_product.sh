#!/bin/bash
# The product as a user gets it. On a throw-away machine (its own HOME,
# temporary folder, registry hives and product database):
#   1. the setup program finds no mail client and installs nothing;
#   2. the mail client stand-in is installed; its component record makes the
#      setup program install the product into a throw-away prefix;
#   3. the installation is checked: RUNPATHs relative to $ORIGIN only, the
#      MAPILibrary value, the add-in's registration, desktop entry and icon;
#   4. in a private mount (and network) namespace where the build tree and the
#      sources are hidden, the installed VmPairwell starts offscreen, loads the
#      installed MAPI layer and resource modules and ends with exit code 0 on
#      SIGTERM; the installed add-in host loads the installed add-in.
#
#   installed_product.sh BIN_DIR BUILD_DIR SOURCE_DIR
#
# BIN_DIR holds PairwellSetupBootEN, pairwell-msiexec and MailClientStandIn.msi.
# Exit 77 (skipped) where no mount namespace can be made.
# PAIRWELL_E2E_KEEP=1 keeps the temporary folder.
set -u
BIN=${1:?BIN_DIR}
BUILD=$(cd "${2:?BUILD_DIR}" && pwd)
SOURCE=$(cd "${3:?SOURCE_DIR}" && pwd)
NAME=e2e.InstalledProduct
ROOT=$(mktemp -d /tmp/pairwell-installed-XXXXXX)
PREFIX=$ROOT/product
CLIENT=$ROOT/mailclient
FAILED=0

log() { echo "[$(date +%T)] $*"; }
cleanup() {
  local rc=$?
  [ "$FAILED" = 1 ] && rc=1
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    for f in "$ROOT"/*.out "$ROOT"/home/data/Velmora/Pairwell/Logs/*.txt; do
      [ -f "$f" ] && { echo "======== $f"; tail -n 100 "$f"; }
    done
  fi
  if [ "${PAIRWELL_E2E_KEEP:-0}" = 1 ]; then echo "kept $ROOT"; else rm -rf "$ROOT"; fi
  if [ "$rc" = 0 ]; then echo "[       OK ] $NAME"; elif [ "$rc" != 77 ]; then echo "[  FAILED  ] $NAME"; fi
  exit "$rc"
}
trap cleanup EXIT
fail() {
  echo "FAILURE: $*"
  FAILED=1
  exit 1
}
skip() {
  echo "[  SKIPPED ] $NAME: $*"
  exit 77
}

# A machine of its own: nothing of the caller's environment but PATH and LANG.
H=$ROOT/home
mkdir -p "$H" "$ROOT/tmp" "$ROOT/run" && chmod 700 "$ROOT/run"
MACHINE=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8
  HOME="$H" XDG_DATA_HOME="$H/data" XDG_CONFIG_HOME="$H/config" XDG_STATE_HOME="$H/state"
  XDG_CACHE_HOME="$H/cache" XDG_RUNTIME_DIR="$ROOT/run" TMPDIR="$ROOT/tmp"
  PAIRWELL_MACHINE_HIVE="$ROOT/machine.reg" PAIRWELL_INSTALLER_DB="$ROOT/products.txt"
  TIDEWELL_OBJECT_NAME_SUFFIX="-installed-$$" QT_QPA_PLATFORM=offscreen)
on_machine() { "${MACHINE[@]}" "$@"; }

# ---------------------------------------------------------------- setup
setup_rc=0
on_machine PAIRWELL_INSTALL_PREFIX="$PREFIX" "$BIN/PairwellSetupBootEN" >"$ROOT/setup0.out" 2>&1 || setup_rc=$?
[ "$setup_rc" = 2 ] || fail "the setup program ended with $setup_rc, not 2 (nothing installed), without a mail client"
grep -q "not detected" "$ROOT/setup0.out" || fail "no 'not detected' warning without a mail client"
grep -q "^Nothing was installed: " "$ROOT/setup0.out" || fail "the setup program did not say that nothing was installed"
[ -e "$PREFIX" ] && fail "something was installed without a mail client"
log "without a mail client: 'not detected', nothing installed"

on_machine PAIRWELL_INSTALL_PREFIX="$CLIENT" "$BIN/pairwell-msiexec" /i "$BIN/MailClientStandIn.msi" \
  >"$ROOT/mailclient.out" 2>&1 || fail "the mail client stand-in did not install"
grep -q "^C	{ECCC8A38-7855-46CA-88FB-3BAA7CD95E56}	3	$CLIENT/lib/pairwell-mailclient/libpwmapi.so" \
  "$ROOT/products.txt" || fail "the mail client's component is not recorded"
log "mail client stand-in installed in $CLIENT"

on_machine PAIRWELL_INSTALL_PREFIX="$PREFIX" "$BIN/PairwellSetupBootEN" >"$ROOT/setup1.out" 2>&1 ||
  fail "the setup program failed: $(cat "$ROOT/setup1.out")"
# The setup program ends when the installer has: both have said what they did.
grep -q "installed in $PREFIX" "$ROOT/setup1.out" || fail "the product was not installed: $(cat "$ROOT/setup1.out")"
grep -q "^Velmora Pairwell was installed.$" "$ROOT/setup1.out" ||
  fail "the setup program did not report the installation: $(cat "$ROOT/setup1.out")"
log "product installed in $PREFIX"

# ---------------------------------------------------------------- what was installed
for f in bin/VmPairwell lib/velmora-pairwell/libpwmapi.so lib/velmora-pairwell/libTidewell.so \
  lib/velmora-pairwell/libplatform_system.so lib/velmora-pairwell/libplatform_com.so \
  share/pairwell/VmRes.dll share/pairwell/VmResEN.dll share/applications/velmora-pairwell.desktop \
  share/icons/hicolor/scalable/apps/velmora-pairwell.svg share/doc/velmora-pairwell/README.txt; do
  [ -f "$PREFIX/$f" ] || fail "the package lacks $f"
done
desktop-file-validate "$PREFIX/share/applications/velmora-pairwell.desktop" || fail "the desktop entry is not valid"
# Every RUNPATH is relative to the binary's own folder.
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q ELF || continue
  runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  IFS=: read -r -a parts <<<"$runpath"
  for p in "${parts[@]}"; do
    case "$p" in '$ORIGIN'*) ;; *) fail "$f has the RUNPATH entry '$p'" ;; esac
  done
done < <(find "$PREFIX" "$CLIENT" -type f -print0)
grep -q "\"MAPILibrary\"=\"$PREFIX/lib/velmora-pairwell/libpwmapi.so\"" "$H/config/pairwell/registry/user.reg" ||
  fail "MAPILibrary does not name the installed MAPI layer"
grep -q '"LoadBehavior"=dword:00000008' "$H/config/pairwell/registry/user.reg" || fail "the add-in is not registered for the mail client"
grep -q "$PREFIX/lib/velmora-pairwell/libTidewell.so" "$ROOT/machine.reg" || fail "the add-in's class does not name the installed library"
log "RUNPATHs, MAPILibrary, add-in registration, desktop entry: as they should be"

# ---------------------------------------------------------------- the installed programs alone
# Runs inside the namespace: tmpfs over the build tree and the sources, a
# network of its own (loopback only, so the usual port is free).
cat >"$ROOT/alone.sh" <<EOF
#!/bin/bash
set -u
mount -t tmpfs none "$BUILD" || exit 90
mount -t tmpfs none "$SOURCE" || exit 90
ip link set lo up 2>/dev/null
[ -e "$BUILD/bin" ] && { echo "the build tree is still in sight"; exit 91; }
MACHINE=(${MACHINE[*]@Q})
"\${MACHINE[@]}" "$CLIENT/bin/storeeditor" create-profile Outlook || exit 92
"\${MACHINE[@]}" "$CLIENT/bin/storeeditor" create-store Outlook "Personal Folders" || exit 92
# env execs the program, so \$! is the program itself.
"\${MACHINE[@]}" "$PREFIX/bin/VmPairwell" /silent >"$ROOT/program.out" 2>&1 &
pid=\$!
up=0
for ((n = 0; n < 120; n++)); do
  if grep -q "$PREFIX/lib/velmora-pairwell/libpwmapi.so" /proc/\$pid/maps 2>/dev/null &&
     grep -q "$PREFIX/share/pairwell/VmRes" /proc/\$pid/maps 2>/dev/null; then up=1; break; fi
  kill -0 \$pid 2>/dev/null || break
  sleep 0.5
done
if [ \$up = 1 ]; then echo "VmPairwell runs with the installed MAPI layer and resource module"; else
  echo "VmPairwell did not load the installed MAPI layer and resource module"; grep pairwell /proc/\$pid/maps; fi
kill -TERM \$pid
wait \$pid
rc=\$?
echo "VmPairwell ended with exit code \$rc"
[ \$up = 1 ] && [ \$rc = 0 ] || exit 93
"\${MACHINE[@]}" "$CLIENT/bin/addinhost" run --sync none --timeout 30 >"$ROOT/addinhost.out" 2>&1 || exit 94
grep -q "^LOADED" "$ROOT/addinhost.out" && grep -q "^OnConnection 0x00000000" "$ROOT/addinhost.out" &&
  grep -q "^DISCONNECTED" "$ROOT/addinhost.out" || exit 94
echo "the add-in host loaded the installed add-in"
EOF
chmod +x "$ROOT/alone.sh"
if [ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null; then
  NS=(unshare -m -n --propagation private)
elif unshare -r -m -n true 2>/dev/null; then
  NS=(unshare -r -m -n --propagation private)
else
  skip "no mount namespace can be made here (unshare -m)"
fi
"${NS[@]}" "$ROOT/alone.sh"
rc=$?
case $rc in
  0) ;;
  90) skip "tmpfs cannot be mounted in the namespace" ;;
  91) fail "the build tree could not be hidden" ;;
  92) fail "the installed store editor did not run" ;;
  93) fail "the installed program did not run as it should" ;;
  94) fail "the add-in host did not load the installed add-in: $(cat "$ROOT/addinhost.out")" ;;
  *) fail "the run with the build tree hidden ended with $rc" ;;
esac
exit 0
