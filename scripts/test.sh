#!/usr/bin/env bash
# Builds the project and runs every test.
#   scripts/test.sh              plain build in build/ (the benchmarks are built
#                                there too, not run)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/
# Prints the time of the build and of the test run, and ctest's summary line.
# JOBS sets the parallelism (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-san
  flags=(-DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=ON -DKT_BENCH=OFF)
fi
jobs=${JOBS:-$(nproc)}
t0=$SECONDS
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
echo "test.sh: $build built in $((SECONDS - t0)) s"
mkdir -p "$build/tmp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
t0=$SECONDS
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 | tee "$build/ctest.log" || status=$?
echo "test.sh: $build tests ran in $((SECONDS - t0)) s"
exit "$status"
