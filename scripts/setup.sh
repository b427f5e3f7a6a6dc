#!/usr/bin/env bash
# Installs, with apt-get, whatever this machine lacks to build and test the
# project. Does nothing when everything is there.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libproj-dev proj-data liblapack-dev ghostscript librsvg2-bin
          clang libclang-rt-14-dev libopencv-dev)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # clang's fuzzer runtime and OpenCV (the tie-point benchmark's reference)
  # are optional: install the rest even if they are not offered.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" ||
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
      $(printf '%s\n' "${missing[@]}" | grep -v -e '^clang$' -e '^libclang-rt' -e '^libopencv-dev$')
fi
