#!/usr/bin/env bash
# Installs what is needed, builds, and starts Kestrand on a fresh fake machine
# with the demo virtual token inserted.
#
#   scripts/demo.sh            with a display: Kestrand runs until you exit it
#                              from its tray menu; without one: runs under Xvfb,
#                              writes screenshots and exits
#   scripts/demo.sh --shots    screenshots even when a display is present
#
# Folders it makes (both removed and made afresh on each run):
#   KS_ROOT        ./demo-root    the fake machine (readers, certificate store,
#                                 user configuration, temporary files)
#   KS_DEMO_SHOTS  ./demo-shots   main-window.png, popup.png, screen.png
#
# KS_BUILD_DIR names the build folder (default ./build, shared with
# scripts/test.sh); KS_DEMO_SKIP_BUILD=1 uses it as it is. With screenshots the
# script fails unless all three are written and none is blank.
set -euo pipefail
SELF="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."

run_on_display() {
  # A window manager and a tray host, so the tray icon has a home.
  openbox >/dev/null 2>&1 &
  local wm=$!
  sleep 1
  trayer --edge bottom --align right --widthtype request --height 28 \
         --SetDockType true --SetPartialStrut true --transparent false >/dev/null 2>&1 &
  local tray=$!
  sleep 1
  local rc=0
  "$OUT/kestrand" --screenshot-dir "$SHOTS" --exit-after-ms 5000 || rc=$?
  kill "$tray" "$wm" 2>/dev/null || true
  wait "$tray" "$wm" 2>/dev/null || true
  return "$rc"
}
# Second stage, on the virtual display that xvfb-run made.
if [ "${1:-}" = "--on-display" ]; then
  run_on_display
  exit $?
fi
BUILD="${KS_BUILD_DIR:-build}"
if [ -z "${KS_DEMO_SKIP_BUILD:-}" ]; then   # set it to re-run without building
  scripts/install-deps.sh --run --build
  # The folder scripts/test.sh uses too. A new one is configured without the
  # tests, which need tools the demo does not install; one already configured
  # (tests on or off) is kept as it is. Either way only what the demo runs is
  # built.
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" -j"$(nproc)" --target kestrand tokenctl QuenGeneralCSP BXCommand \
    kestrand-pkcs11 kslang_data ks_images
fi

OUT="$(cd "$BUILD/out" && pwd)"
export KS_ROOT="${KS_ROOT:-$PWD/demo-root}"
SHOTS="${KS_DEMO_SHOTS:-$PWD/demo-shots}"
READER="Kestrand Virtual Reader 0"
rm -rf "$KS_ROOT"
mkdir -p "$KS_ROOT"

# The demo token, made from its description and put into a virtual reader.
"$OUT/tokenctl" create resources/demo-token.json --out "$KS_ROOT/demo-token.img"
"$OUT/tokenctl" insert "$KS_ROOT/demo-token.img" --reader "$READER"
"$OUT/tokenctl" list

# Kestrand finds QuenGeneralCSP.so and BXCommand.so beside itself (no
# kestrand.ini needed) and makes the user's URLSet.ini from the default there.
if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--shots" ]; then
  echo "Kestrand runs in the notification area; exit it from its tray menu."
  # With KS_ROOT the holder's home is the fake machine's: the PKCS#11 module
  # is listed in the NSS databases there, so a browser started with that
  # home sees the demo token.
  echo "Browsers see the demo token with HOME=$KS_ROOT/home (e.g. HOME=$KS_ROOT/home chromium)."
  exec "$OUT/kestrand"
fi

rm -rf "$SHOTS"
mkdir -p "$SHOTS"
if [ -n "${DISPLAY:-}" ]; then
  run_on_display
else
  export OUT SHOTS
  xvfb-run -a -s "-screen 0 1024x768x24" "$SELF" --on-display
fi
echo "Screenshots in $SHOTS:"
ls -1 "$SHOTS"
# The run proves itself: every screenshot is there and, where ImageMagick is
# installed (the test list; CI has it), shows more than a blank capture's
# handful of colours.
bad=0
for f in main-window.png popup.png screen.png; do
  if [ ! -s "$SHOTS/$f" ]; then
    echo "demo: no $f" >&2
    bad=1
  elif command -v identify >/dev/null; then
    colours="$(identify -format '%k' "$SHOTS/$f")"
    if [ "$colours" -lt 16 ]; then
      echo "demo: $f is blank ($colours colours)" >&2
      bad=1
    fi
  fi
done
exit "$bad"
