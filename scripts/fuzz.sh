#!/usr/bin/env bash
# Builds the libFuzzer targets (and, as a check that modules link under
# clang's sanitizers, the bank CSP module) in the sanitizer tree that
# scripts/test.sh --sanitize uses (CMakePresets.json's "asan", clang), then
# runs each target briefly on its seeds in tests/fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [SECONDS per target, default 10]
# The runs start from a fixed seed (KS_FUZZ_SEED, default 1), so a CI run
# repeats a run that passed here; KS_FUZZ_SEED=0 lets libFuzzer pick one,
# for runs that explore.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-10}"
SEED="${KS_FUZZ_SEED:-1}"
BUILD=build-asan
cmake --preset asan >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ks_fuzz_all RUCSP20961
# intercept_tls_get_addr=0 as in scripts/test.sh: the leak check's tracer
# otherwise crashes on a misread dynamic TLS block.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for corpus in tests/fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  echo "== $name"
  # A scratch copy: what the run adds to the corpus stays out of the tree.
  work="$(mktemp -d)"
  cp -r "$corpus". "$work/"
  mkdir -p "$BUILD/artifacts"
  "$BUILD/out/$name" "$work" -seed="$SEED" -max_total_time="$SECONDS_EACH" -print_final_stats=0 \
    -artifact_prefix="$BUILD/artifacts/$name-" 2>"$work.log" || {
    echo "failing input kept in $BUILD/artifacts/"
    tail -n 60 "$work.log"
    rm -rf "$work" "$work.log"
    exit 1
  }
  rm -rf "$work" "$work.log"
done
