#!/usr/bin/env bash
# Installs what is needed, builds (with the Debian packages' optimised,
# hardened flags) and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "${1:-}" = "--sanitize" ]; then
  # The tree of CMakePresets.json's "asan" (clang), which also holds the fuzz
  # targets that scripts/fuzz.sh runs.
  BUILD=build-asan
  cmake --preset asan >/dev/null
else
  # Tests on: scripts/demo.sh may have configured the same folder without
  # them. The build compiles through ccache (KS_CCACHE) with the Debian
  # packages' flags (debian/rules), so the packages' build
  # (scripts/build-debs.sh) takes these objects instead of compiling
  # everything a second time.
  BUILD=build
  FLAGS=(-DCMAKE_BUILD_TYPE=Release)
  if command -v dpkg-buildflags >/dev/null; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags() { echo "$(dpkg-buildflags --get "$1") $(dpkg-buildflags --get CPPFLAGS)"; }
    FLAGS=(-DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS)")
    for kind in EXE SHARED MODULE; do
      FLAGS+=(-DCMAKE_${kind}_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
    done
  fi
  cmake -S . -B "$BUILD" -G Ninja "${FLAGS[@]}" -DKS_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
# Leaks are checked too. The full unwind lets the suppressions recognise
# blocks that libraries allocate while they are loaded (tests/lsan.supp),
# also in programs whose libraries were unloaded before the check.
# intercept_tls_get_addr=0: this runtime (GCC 12) takes some dynamic TLS
# blocks of glibc >= 2.25 for the old glibc 2.19 layout and reads a bogus
# range from before them, and the leak check's tracer then crashes at exit
# ("Tracer caught signal 11") wherever an allocation happens to land on that
# offset. The blocks stay reachable through the threads' own TLS anyway.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SKIP=()
if [ "$BUILD" = build-asan ]; then
  # Listed in tests/sanitizer-pending.txt, each to be fixed; the Release
  # suite runs them.
  # sed, not grep: an empty list is no failure under pipefail.
  pending="$(sed -e '/^#/d' -e '/^$/d' -e 's/[.]/\\./g' tests/sanitizer-pending.txt | paste -sd'|')"
  [ -n "$pending" ] && SKIP=(-E "^($pending)\$")
fi
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300 "${SKIP[@]}"
