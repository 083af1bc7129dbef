#!/usr/bin/env bash
# Builds the Debian packages and checks them as CI does:
#   scripts/build-debs.sh     packages into build-deb/packages/ (KS_DEB_OUT_DIR)
#   KS_EXTENSION_KEY=KEY.pem scripts/build-debs.sh
#                             the same, with the packed Chromium extension in
#                             webext-opalgate-bridge
# - the build folder build-deb/ (KS_DEB_BUILD_DIR) is kept between runs, and
#   ccache (when installed) keeps its objects; only the programs and modules
#   are built, with Debian's default flags;
# - lintian must report no error and no warning (overrides in debian/);
# - in a throw-away root (dpkg --root) whose /opt and /etc/opt exist before:
#   a first install that keeps a site setting placed beforehand (the
#   drop-in of docs/deployment.md); the installed programs answer
#   --version, the control binds the bank package its package provides, and
#   the bridge reads its settings from /etc; an upgrade to a repacked higher
#   version and a reinstall, both keeping an administrator's edit of every
#   configuration file; a removal after which nothing starts (autostart
#   entries, browser manifests and extensions); a purge that leaves nothing
#   under /etc, /opt and /var/lib but the folders that were there before;
# - the apt repository recipe of docs/deployment.md: the packages published
#   with reprepro in a signed local file repository, pinned, fetched and
#   upgraded with apt.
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
export KS_DEB_BUILD_DIR="${KS_DEB_BUILD_DIR:-build-deb}"
OUT="$(mkdir -p "${KS_DEB_OUT_DIR:-$KS_DEB_BUILD_DIR/packages}" && cd "${KS_DEB_OUT_DIR:-$KS_DEB_BUILD_DIR/packages}" && pwd)"
export KS_DEB_OUT_DIR="$OUT"
export DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"

fail() {
  printf 'build-debs: %s\n' "$*" >&2
  exit 1
}

rm -f "$OUT"/*.deb
# No clean first: the build folder is reused, and ninja brings it up to date
# (dh's stamp would skip the build altogether). debian/rules needs no root.
rm -f debian/debhelper-build-stamp
debian/rules build
debian/rules binary
ls -1 "$OUT"/*.deb

lintian --fail-on error,warning "$OUT"/*.deb

VERSION="$(dpkg-parsechangelog -S Version)"
NEXT="$VERSION+up1"
PACKAGES=(kestrand opalgate opalgate-bridge webext-opalgate-bridge kestrand-middleware)
DEBS=()
for p in "${PACKAGES[@]}"; do
  DEBS+=("$(ls "$OUT/${p}_${VERSION}_"*.deb)")
  ls "$OUT/${p}-dbgsym_${VERSION}_"*.deb >/dev/null 2>&1 || [ "$p" = webext-opalgate-bridge ] ||
    fail "$p has no -dbgsym package"
done

ROOT="$(mktemp -d)"
# The signing key's agent (started by the repository recipe) ends with the root.
trap 'GNUPGHOME="$ROOT/gnupg" gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$ROOT"' EXIT
# The same packages, a version higher: the next release to upgrade to.
mkdir -p "$ROOT/next"
for deb in "${DEBS[@]}"; do
  unpacked="$ROOT/next/unpacked"
  dpkg-deb -R "$deb" "$unpacked"
  sed -i -e "s/^Version: .*/Version: $NEXT/" \
    -e "s/(= $VERSION)/(= $NEXT)/g; s/(>= $VERSION)/(>= $NEXT)/g" "$unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip -z1 -b "$unpacked" "$ROOT/next/" >/dev/null
  rm -rf "$unpacked"
done

MACHINE="$ROOT/machine"
mkdir -p "$MACHINE/var/lib/dpkg/info" "$MACHINE/var/lib/dpkg/updates" "$MACHINE/etc/opt" "$MACHINE/opt"
touch "$MACHINE/var/lib/dpkg/status"
# The root holds only our packages: their dependencies come from the machine.
DPKG=(dpkg --root="$MACHINE" --force-not-root --force-depends --force-script-chrootless --log=/dev/null
  --force-confdef --force-confold)
# dpkg's complaints about the dependencies it was told to ignore are noise;
# its output is shown only when it fails.
dpkg_quiet() {
  "${DPKG[@]}" "$@" >"$ROOT/dpkg.log" 2>&1 || { cat "$ROOT/dpkg.log" >&2; return 1; }
}

# A site setting placed before the packages come, as a deployment tool does:
# the first installation keeps it.
mkdir -p "$MACHINE/etc/opalgate"
printf '[WebBridge]\nAllowedOrigins=https://bank.example\nLogFile=%s\n' "$ROOT/bridge.log" \
  >"$MACHINE/etc/opalgate/opalgate-bridge.ini"
dpkg_quiet -i "${DEBS[@]}"
grep -q '^AllowedOrigins=https://bank.example$' "$MACHINE/etc/opalgate/opalgate-bridge.ini" ||
  fail "the first installation replaced the site's own opalgate-bridge.ini"

ARCH_LIB="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for f in etc/xdg/autostart/kestrand.desktop etc/kestrand/kestrand.ini etc/kestrand/URLSet.ini \
  etc/opalgate/RUControl.ini etc/chromium/native-messaging-hosts/com.kestrand.opalgate.json \
  etc/opt/chrome/native-messaging-hosts/com.kestrand.opalgate.json \
  usr/lib/mozilla/native-messaging-hosts/com.kestrand.opalgate.json \
  usr/libexec/kestrand/kestrand-browser-keeper "$ARCH_LIB/opalgate/RUCSP20961.so" \
  "$ARCH_LIB/opalgate/RUCSP20961/Kessavic.so" usr/share/chromium/extensions/opalgate-bridge/manifest.json \
  "usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/opalgate-bridge@kestrand/manifest.json"; do
  [ -f "$MACHINE/$f" ] || fail "$f is not installed"
done
[ ! -e "$MACHINE/usr/bin/kestrand-browser-keeper" ] || fail "kestrand-browser-keeper is in /usr/bin"
[ "$(stat -c %a "$MACHINE/etc/opalgate/RUControl.ini")" = 640 ] ||
  fail "/etc/opalgate/RUControl.ini is readable by others"

BIN="$MACHINE/usr/bin"
# The installed programs work from the installed layout: each answers
# --version; the control binds the bank CSP package its package provides
# (nothing laid out by hand), with a token of a fake machine's reader; the
# bridge reads its settings from the machine's /etc.
check_programs() {
  local p rc answer got want
  for p in kestrand opalgate opalgate-regsvr opalgate-bridge ks-install-bank-package tokenctl ks-vicc; do
    rc=0
    answer="$(QT_QPA_PLATFORM=offscreen timeout 20 "$BIN/$p" --version 2>&1)" || rc=$?
    if [ "$rc" -ne 0 ] || [ "${answer%% *}" != "$p" ]; then
      fail "the installed $p does not answer --version ($rc): $answer"
    fi
  done
  local fake="$ROOT/fake"
  rm -rf "$fake" && mkdir -p "$fake"
  printf '%s\n' '{"keySerial": "KS0000000001", "userPin": {"value": "123456"}, "soPin": {"value": "123456789012345"}}' \
    >"$fake/token.json"
  KS_ROOT="$fake" "$BIN/tokenctl" create "$fake/token.json" --out "$fake/token.img" >/dev/null
  KS_ROOT="$fake" "$BIN/tokenctl" insert "$fake/token.img" --reader "Package Reader" >/dev/null
  got="$(printf '["GetDeviceCount"]\n["getErrorCode"]\n' |
    env -u OPALGATE_MODULE KS_ROOT="$fake" QT_QPA_PLATFORM=offscreen "$BIN/opalgate" session)"
  want='{"method":"GetDeviceCount","hr":"S_OK","result":1}
{"method":"getErrorCode","hr":"S_OK","result":0}'
  [ "$got" = "$want" ] || fail "opalgate session from the packages answered: $got"
  rm -f "$ROOT/bridge.log"
  KS_ROOT="$fake" KS_SYSCONF_DIR="$MACHINE/etc" QT_QPA_PLATFORM=offscreen \
    "$BIN/opalgate-bridge" chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/ </dev/null >/dev/null 2>&1 || true
  grep -q "settings $MACHINE/etc/opalgate/opalgate-bridge.ini" "$ROOT/bridge.log" 2>/dev/null ||
    fail "the installed bridge did not read /etc/opalgate/opalgate-bridge.ini"
  rm -rf "$fake"
}
check_programs

# The administrator edits every configuration file; upgrades and
# reinstallations keep each edit.
CONFFILES=()
while read -r f _; do
  [ -n "$f" ] && CONFFILES+=("$f")
done < <(dpkg-query --admindir="$MACHINE/var/lib/dpkg" -W -f='${Conffiles}\n' "${PACKAGES[@]}")
for f in /etc/kestrand/kestrand.ini /etc/kestrand/URLSet.ini /etc/opalgate/RUControl.ini \
  /etc/opalgate/opalgate-bridge.ini /etc/xdg/autostart/kestrand.desktop; do
  printf '%s\n' "${CONFFILES[@]}" | grep -qx "$f" || fail "$f is not a configuration file"
done
MARK="edited by the administrator"
for f in "${CONFFILES[@]}"; do
  case "$f" in
    /etc/*) ;;
    *) fail "configuration file outside /etc: $f" ;;
  esac
  if [ "${f%.json}" != "$f" ]; then
    python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); m["x-note"]=sys.argv[2]; json.dump(m,open(sys.argv[1],"w"))' \
      "$MACHINE$f" "$MARK"
  else
    printf '\n# %s\n' "$MARK" >>"$MACHINE$f"
  fi
done
check_edits() {
  local f
  for f in "${CONFFILES[@]}"; do
    grep -q "$MARK" "$MACHINE$f" || fail "$1 replaced the administrator's $f"
  done
  grep -q '^AllowedOrigins=https://bank.example$' "$MACHINE/etc/opalgate/opalgate-bridge.ini" ||
    fail "$1 replaced the site's own opalgate-bridge.ini"
}

# The bank package laid out by hand too (as before packages provided it):
# purging takes it away.
KS_PROGRAM_FILES_DIR="$MACHINE/opt" KS_REGISTRY_DIR="$MACHINE/var/lib/kestrand/registry" \
  "$BIN/ks-install-bank-package" >/dev/null

dpkg_quiet -i "$ROOT/next/"*.deb
status="$(dpkg-query --admindir="$MACHINE/var/lib/dpkg" -W -f='${Version} ${db:Status-Abbrev}\n' "${PACKAGES[@]}")"
[ "$(sort -u <<<"$status")" = "$NEXT ii " ] || fail "after the upgrade: $status"
check_edits "the upgrade"
check_programs
dpkg_quiet -i "$ROOT/next/"*.deb
check_edits "a reinstallation"
[ "$(stat -c %a "$MACHINE/etc/opalgate/RUControl.ini")" = 640 ] ||
  fail "/etc/opalgate/RUControl.ini became readable by others"

# Removed, nothing starts any more: the autostart entry (kept until purge)
# names a program that is gone, as does every browser manifest left; the
# extensions went with their package.
dpkg_quiet --remove "${PACKAGES[@]}"
for entry in "$MACHINE"/etc/xdg/autostart/*.desktop; do
  [ -e "$entry" ] || continue
  tryexec="$(sed -n 's/^TryExec=//p' "$entry")"
  [ -n "$tryexec" ] || fail "${entry#"$MACHINE"} has no TryExec"
  [ ! -e "$BIN/$tryexec" ] || fail "${entry#"$MACHINE"} still starts $tryexec"
done
while IFS= read -r manifest; do
  host="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["path"])' "$manifest")"
  [ ! -e "$MACHINE$host" ] || fail "${manifest#"$MACHINE"} still starts $host"
done < <(find "$MACHINE/etc" "$MACHINE/usr" -path '*native-messaging-hosts/*.json')
left="$(cd "$MACHINE" && find usr \( -type f -o -type l \) -print)"
[ -z "$left" ] || fail "removing left files under /usr: $left"

dpkg_quiet --purge "${PACKAGES[@]}"
left="$(cd "$MACHINE" && find etc opt var/lib -mindepth 1 -path var/lib/dpkg -prune -o -print)"
[ "$left" = "etc/opt" ] || fail "purging left behind (or took a folder that was there before): $left"

# The apt repository recipe of docs/deployment.md, on a local file
# repository: publish with reprepro, sign, pin, fetch, then publish the next
# version and see apt take it.
REPO="$ROOT/repo"
export GNUPGHOME="$ROOT/gnupg"
mkdir -p -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Kestrand test archive <archive@kestrand.example>' \
  ed25519 sign never 2>/dev/null
KEY="$(gpg --batch --with-colons --list-keys | awk -F: '/^fpr/ {print $10; exit}')"
mkdir -p "$REPO/conf"
cat >"$REPO/conf/distributions" <<EOF
Origin: Kestrand
Label: Kestrand
Codename: bookworm
Architectures: $(dpkg --print-architecture)
Components: main
Description: Kestrand and Opalgate
SignWith: $KEY
EOF
reprepro -b "$REPO" --silent includedeb bookworm "${DEBS[@]}"
gpg --batch --export "$KEY" >"$ROOT/kestrand-archive.gpg" 2>/dev/null
APTDIR="$ROOT/apt"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/preferences.d" "$APTDIR/sources.list.d"
echo "deb [signed-by=$ROOT/kestrand-archive.gpg] file:$REPO bookworm main" >"$APTDIR/sources.list"
cat >"$APTDIR/preferences.d/kestrand" <<EOF
Package: kestrand opalgate opalgate-bridge webext-opalgate-bridge kestrand-middleware
Pin: release o=Kestrand
Pin-Priority: 990
EOF
APT_OPTS=(-o Dir::Etc::SourceList="$APTDIR/sources.list" -o Dir::Etc::SourceParts="$APTDIR/sources.list.d"
  -o Dir::Etc::PreferencesParts="$APTDIR/preferences.d" -o Dir::Etc::Preferences=/dev/null
  -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
candidate() {
  apt-cache "${APT_OPTS[@]}" policy kestrand | awk '/Candidate:/ {print $2}'
}
apt-get "${APT_OPTS[@]}" -qq update
[ "$(candidate)" = "$VERSION" ] || fail "apt does not offer kestrand $VERSION from the repository"
apt-cache "${APT_OPTS[@]}" policy kestrand | grep -Eq "^ +(\*\*\* )?$VERSION 990\$" ||
  fail "the pin does not apply to the repository's kestrand"
(cd "$ROOT" && apt-get "${APT_OPTS[@]}" -qq download kestrand) && [ -f "$ROOT/kestrand_${VERSION}_"*.deb ] ||
  fail "apt could not fetch kestrand from the repository"
reprepro -b "$REPO" --silent includedeb bookworm "$ROOT/next/"*.deb
apt-get "${APT_OPTS[@]}" -qq update
[ "$(candidate)" = "$NEXT" ] || fail "apt does not offer the repository's next version"

echo "build-debs: packages in $OUT are lintian clean; they install, upgrade, reinstall, remove and purge cleanly, and publish in an apt repository"
