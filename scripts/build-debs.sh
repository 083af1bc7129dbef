#!/usr/bin/env bash
# Builds the Debian packages and checks them as CI does:
#   scripts/build-debs.sh     packages into build-deb/packages/ (KS_DEB_OUT_DIR)
#   KS_EXTENSION_KEY=KEY.pem scripts/build-debs.sh
#                             the same, with the packed Chromium extension and
#                             its active policies in opalgate-bridge
# - the build folder build-deb/ (KS_DEB_BUILD_DIR) is kept between runs, and
#   ccache (when installed) serves the objects the test build compiled;
# - lintian must report no error and no warning (overrides in debian/);
# - the packages are installed into a throw-away root with dpkg --root,
#   installed again over themselves, and removed and purged (the maintainer
#   scripts must be idempotent and leave nothing behind);
# - the installed programs answer --version, the installed
#   ks-install-bank-package lays out the bank package on a fake machine root
#   and an installed `opalgate session` binds it.
set -euo pipefail
# KS_EXTENSION_KEY (optional): the publisher's private key that signs the
# packed Chromium extension (docs/deployment.md). It is named from where the
# script is called, but the package build runs in another folder: made
# absolute here, and checked before the long build.
if [ -n "${KS_EXTENSION_KEY:-}" ]; then
  if [ ! -r "$KS_EXTENSION_KEY" ]; then
    echo "build-debs: cannot read the extension key $KS_EXTENSION_KEY" >&2
    exit 2
  fi
  KS_EXTENSION_KEY="$(realpath "$KS_EXTENSION_KEY")"
fi
export KS_EXTENSION_KEY="${KS_EXTENSION_KEY:-}"
cd "$(dirname "$0")/.."
# The build folder sits beside build/ (same depth), so the compile commands
# ccache sees name the sources by the same relative paths.
export KS_DEB_BUILD_DIR="${KS_DEB_BUILD_DIR:-build-deb}"
OUT="$(mkdir -p "${KS_DEB_OUT_DIR:-$KS_DEB_BUILD_DIR/packages}" && cd "${KS_DEB_OUT_DIR:-$KS_DEB_BUILD_DIR/packages}" && pwd)"
export KS_DEB_OUT_DIR="$OUT"
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)"

rm -f "$OUT"/*.deb
# No clean first: the build folder is reused, and ninja brings it up to date
# (dh's stamp would skip the build altogether). debian/rules needs no root.
rm -f debian/debhelper-build-stamp
debian/rules build
debian/rules binary
ls -1 "$OUT"/*.deb

lintian --fail-on error,warning "$OUT"/*.deb

ROOT="$(mktemp -d)"
trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
# The root holds only our packages: their dependencies come from the machine.
DPKG=(dpkg --root="$ROOT" --force-not-root --force-depends --force-script-chrootless --log=/dev/null)
# dpkg's complaints about the dependencies it was told to ignore are noise;
# its output is shown only when it fails.
dpkg_quiet() {
  "${DPKG[@]}" "$@" >"$ROOT/dpkg.log" 2>&1 || { cat "$ROOT/dpkg.log" >&2; return 1; }
  rm -f "$ROOT/dpkg.log"
}
dpkg_quiet -i "$OUT"/*.deb
dpkg_quiet -i "$OUT"/*.deb
for p in kestrand opalgate opalgate-bridge kestrand-softtoken; do
  # No maintainer scripts: nothing has to run on installation.
  if ls "$ROOT/var/lib/dpkg/info/$p".*inst "$ROOT/var/lib/dpkg/info/$p".*rm >/dev/null 2>&1; then
    echo "build-debs: $p has maintainer scripts; check them for idempotence before allowing them here" >&2
    exit 1
  fi
done
for f in etc/xdg/autostart/kestrand.desktop \
         etc/chromium/native-messaging-hosts/com.kestrand.opalgate.json \
         usr/lib/mozilla/native-messaging-hosts/com.kestrand.opalgate.json; do
  [ -f "$ROOT/$f" ] || { echo "build-debs: $f is not installed" >&2; exit 1; }
done

BIN="$ROOT/usr/bin"
# Each installed program must start (its libraries and modules resolve from
# the installed layout) and answer --version with its name and exit 0.
for p in kestrand opalgate opalgate-regsvr opalgate-bridge ks-install-bank-package tokenctl ks-vicc; do
  rc=0
  answer="$(QT_QPA_PLATFORM=offscreen timeout 20 "$BIN/$p" --version 2>&1)" || rc=$?
  if [ "$rc" -ne 0 ] || [ "${answer%% *}" != "$p" ]; then
    printf 'build-debs: the installed %s does not answer --version (%s):\n%s\n' "$p" "$rc" "$answer" >&2
    exit 1
  fi
done

MACHINE="$ROOT/machine"
mkdir -p "$MACHINE"
printf '%s\n' '{"keySerial": "KS0000000001", "userPin": {"value": "123456"}, "soPin": {"value": "123456789012345"}}' \
  > "$MACHINE/token.json"
export KS_ROOT="$MACHINE" QT_QPA_PLATFORM=offscreen
unset OPALGATE_MODULE
"$BIN/tokenctl" create "$MACHINE/token.json" --out "$MACHINE/token.img" >/dev/null
"$BIN/tokenctl" insert "$MACHINE/token.img" --reader "Package Reader" >/dev/null
"$BIN/ks-install-bank-package" >/dev/null
got="$(printf '["GetDeviceCount"]\n["getErrorCode"]\n' | "$BIN/opalgate" session)"
want='{"method":"GetDeviceCount","hr":"S_OK","result":1}
{"method":"getErrorCode","hr":"S_OK","result":0}'
if [ "$got" != "$want" ]; then
  printf 'build-debs: opalgate session from the packages answered:\n%s\n' "$got" >&2
  exit 1
fi
unset KS_ROOT
rm -rf "$MACHINE"

dpkg_quiet --purge kestrand opalgate-bridge opalgate kestrand-softtoken
left="$(cd "$ROOT" && find . -mindepth 1 -path ./var -prune -o -print)"
if [ -n "$left" ]; then
  printf 'build-debs: purging left files behind:\n%s\n' "$left" >&2
  exit 1
fi
echo "build-debs: packages in $OUT are lintian clean, install, run and purge cleanly"
