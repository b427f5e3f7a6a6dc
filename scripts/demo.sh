#!/usr/bin/env bash
# Builds what the demonstration job needs (the job, the libraries and the
# camera plug-in; no test) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target blockdemo
mkdir -p build/tmp
cd build && TARVEX_TMPDIR="$PWD/tmp" ./demo/blockdemo "$@"
