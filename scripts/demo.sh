#!/usr/bin/env bash
# Installs what is needed, builds, and starts Kestrand with a demo virtual token.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
echo "Built programs and modules:"
ls -1 build/out
