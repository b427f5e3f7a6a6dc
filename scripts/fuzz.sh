#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them within one total time
# budget, FUZZ_TOTAL_SECONDS (default 240), split evenly over the targets
# (at least FUZZ_MIN_SECONDS, default 10, each). Only the fuzz targets are
# built. Skips quietly when clang's fuzzer runtime is absent. The files the
# targets write go to build-fuzz/tmp, emptied before and after the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${FUZZ_TOTAL_SECONDS:-240}
least=${FUZZ_MIN_SECONDS:-10}
jobs=${JOBS:-$(nproc)}
if ! command -v clang++ >/dev/null ||
   ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz: clang's fuzzer runtime not present, skipped"
  exit 0
fi
shopt -s nullglob
names=()
for source in */fuzz/*_fuzz.cpp */*/fuzz/*_fuzz.cpp; do
  names+=("$(basename "$source" .cpp)")
done
if ((${#names[@]} == 0)); then
  echo "fuzz: no fuzz targets"
  exit 0
fi
seconds=$((total / ${#names[@]}))
((seconds >= least)) || seconds=$least
t0=$SECONDS
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKT_FUZZ=ON -DKT_TESTS=OFF -DKT_BENCH=OFF -DKT_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${names[@]}"
echo "fuzz: ${#names[@]} targets built in $((SECONDS - t0)) s; ${seconds} s each"
export TARVEX_TMPDIR="$PWD/build-fuzz/tmp"
rm -rf "$TARVEX_TMPDIR"
mkdir -p "$TARVEX_TMPDIR"
trap 'rm -rf "$TARVEX_TMPDIR"' EXIT
for name in "${names[@]}"; do
  target=build-fuzz/fuzz/$name
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [[ -d "fuzz-seeds/$name" ]] && seeds=("fuzz-seeds/$name")
  # a target whose runs are read as sequences of actions gets the bytes of
  # its longest run, so that libFuzzer does not keep its inputs at the
  # length of the longest seed, and those bytes from the start: a run of a
  # few seconds would not grow its inputs far step by step
  options=()
  case "$name" in
    dialogs_fuzz) options=(-max_len=384 -len_control=0) ;; # 64 actions of at most 6 bytes
  esac
  echo "fuzz: $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -print_final_stats=0 "${options[@]}" \
         "$corpus" "${seeds[@]}" 2>&1 | tail -n 3; then
    echo "fuzz: $name failed"
    exit 1
  fi
done
echo "fuzz: done in $((SECONDS - t0)) s"
