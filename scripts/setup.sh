#!/usr/bin/env bash
# Installs, with apt-get, whatever this machine lacks to build and test the
# project. Does nothing when everything is there. Waits a few minutes, and
# says so, when another install holds the package manager's lock.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libproj-dev proj-data libtiff-dev libpng-dev liblapack-dev ghostscript librsvg2-bin
          clang libclang-rt-14-dev libopencv-dev)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Runs an apt-get command; while another install holds the package
# manager's lock it waits and tries again, saying so once, for at most
# SETUP_LOCK_WAIT_SECONDS (default 300) in all, every
# SETUP_LOCK_POLL_SECONDS (default 5).
lock_wait=${SETUP_LOCK_WAIT_SECONDS:-300}
lock_poll=${SETUP_LOCK_POLL_SECONDS:-5}
lock_deadline=$((SECONDS + lock_wait))
apt_run() {
  local out rc told=0
  while :; do
    rc=0
    out=$("$@" 2>&1) || rc=$?
    if ((rc != 0)) && ((SECONDS < lock_deadline)) &&
       grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
               -e 'Unable to lock' <<<"$out"; then
      ((told)) || echo "setup: another install holds the package manager's lock; waiting for it (at most ${lock_wait} s in all)" >&2
      told=1
      sleep "$lock_poll"
      continue
    fi
    [[ -z "$out" ]] || printf '%s\n' "$out" >&2
    return "$rc"
  done
}
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  apt_run "${sudo_cmd[@]}" apt-get update -qq
  # clang's fuzzer runtime and OpenCV (the tie-point benchmark's reference)
  # are optional: install the rest even if they are not offered.
  apt_run "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" ||
    apt_run "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      $(printf '%s\n' "${missing[@]}" | grep -v -e '^clang$' -e '^libclang-rt' -e '^libopencv-dev$')
fi
