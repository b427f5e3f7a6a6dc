#!/usr/bin/env bash
# Builds the project and runs the demonstration job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
mkdir -p build/tmp
cd build && TARVEX_TMPDIR="$PWD/tmp" ./demo/blockdemo "$@"
