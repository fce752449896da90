#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The interoperability suite on a busy machine: runs `ctest --preset ci -L
# interop` RUNS times in a row (default 10) while another build keeps both
# cores busy: a clone of the last commit in a folder of its own, where the
# musl preset is built from scratch and its whole CTest suite runs, its own
# interoperability suite among them, over and over. Stops the load and
# removes the clone at the end, and ends with one line, for example
#   interop under load: 10 of 10 runs passed (load average 3.1)
# Usage: scripts/measure/interop_under_load.sh [RUNS]   (after scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mkbcrypt-load-XXXXXX")
git clone --quiet --no-local . "$work/mkbcrypt"
(cd "$work/mkbcrypt" && cmake --preset musl >/dev/null)
# Stopped, the load's tests cannot clean up after themselves: run as root, it
# gets a /tmp of its own, which vanishes with it.
own_tmp=()
[[ $(id -u) -ne 0 ]] || own_tmp=(unshare --mount --propagation private)
# shellcheck disable=SC2016 # the script that bash -c runs expands these itself
setsid "${own_tmp[@]}" bash -c '[[ $(id -u) -ne 0 ]] || mount -t tmpfs -o mode=1777 load-tmp /tmp
cd "$1" && while :; do
  cmake --build --preset musl --clean-first -j "$(nproc)" >/dev/null 2>&1
  ctest --preset musl -j "$(nproc)" >/dev/null 2>&1
done' load "$work/mkbcrypt" &
load=$!
trap 'kill -- -"$load" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

passed=0
loads=()
for run in $(seq "$runs"); do
  if ctest --preset ci -L interop --output-on-failure >"build/ci/interop-under-load-$run.log" 2>&1; then
    passed=$((passed + 1))
    echo "run $run: passed"
  else
    echo "run $run: FAILED, see build/ci/interop-under-load-$run.log"
  fi
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
done
average=$(printf '%s\n' "${loads[@]}" | awk '{ sum += $1 } END { printf "%.1f", sum / NR }')
echo "interop under load: $passed of $runs runs passed (load average $average)"
((passed == runs))
