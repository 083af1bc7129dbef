#!/usr/bin/env bash
# Installs what is needed, builds (Release) and runs the whole test suite.
# Usage: scripts/test.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=build
EXTRA=()
if [ "${1:-}" = "--sanitize" ]; then
  BUILD=build-asan
  EXTRA=(-DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON)
else
  EXTRA=(-DCMAKE_BUILD_TYPE=Release)
fi
# With ccache the Debian packages' build (scripts/build-debs.sh) reuses
# these objects instead of compiling everything a second time.
if command -v ccache >/dev/null; then
  EXTRA+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja "${EXTRA[@]}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
# Leaks are checked too. The full unwind lets the suppressions recognise
# blocks that libraries allocate while they are loaded (tests/lsan.supp),
# also in programs whose libraries were unloaded before the check.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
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
ctest_run() { ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300 "$@"; }
if ctest_run "${SKIP[@]}"; then exit 0; fi
[ "$BUILD" = build-asan ] || exit 1
# LeakSanitizer's stop-the-world tracer itself now and then crashes at a
# program's exit ("Tracer caught signal 11"), after every check passed; it
# is a fault of the sanitizer runtime, not a leak. Only when each failed
# test passed all its checks and ended that way are those tests run once
# more; any other failure stands.
log="$BUILD/Testing/Temporary/LastTest.log"
awk '
  /^[0-9]+\/[0-9]+ Test: / { tracer = 0; passed = 0; failed = 0 }
  /LeakSanitizer has encountered a fatal error/ { tracer = 1 }
  /^\[  PASSED  \]/ { passed = 1 }
  /^\[  FAILED  \]|ERROR: (Address|Leak)Sanitizer|runtime error:/ { failed = 1 }
  /^Test Failed\./ { if (!(tracer && passed && !failed)) other = 1; n++ }
  END { exit (n > 0 && !other) ? 0 : 1 }
' "$log" || exit 1
echo "== LeakSanitizer's tracer crashed at exit; running those tests again"
ctest_run --rerun-failed
