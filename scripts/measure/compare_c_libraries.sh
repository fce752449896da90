#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# mkbcrypt on glibc (the release preset's static PIE) against mkbcrypt on musl
# (the musl preset's static PIE), side by side in one run: the size of each
# program, its peak resident memory, the whole process's time (hyperfine, in
# turning rounds as scripts/measure/compare_process.sh does, both pinned to one CPU
# so that neither gets the other's), and how long each shows the password in
# the process list (cmdline_poller, as scripts/measure/process_list_exposure.sh
# watches it). A benchmark, not a test: run it on an idle machine.
# Usage: scripts/measure/compare_c_libraries.sh [RUNS]   (per program, an even number; default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/timing.sh
require_packages hyperfine time musl-tools musl-dev cmake make g++ googletest libgtest-dev binutils
runs=${1:-60}
for preset in release musl; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" --target mkbcrypt >/dev/null
done
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target cmdline_poller >/dev/null
glibc=$PWD/build/release/mkbcrypt
musl=$PWD/build/musl/mkbcrypt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

echo "program size, as built and stripped (bytes):"
for library in glibc musl; do
  strip -o "$work/stripped" "${!library}"
  echo "  $library: $(stat -c %s "${!library}") built, $(stat -c %s "$work/stripped") stripped"
done

cpus=$(getconf _NPROCESSORS_ONLN)
taskset -cp "$((cpus - 1))" $$ >/dev/null  # this shell and all it starts, on the last CPU
commands=("$glibc pw" "$musl pw")
time_in_rounds "$runs" "$work" "${commands[@]}"
glibc_ms=$(median_ms "$work" "$glibc pw")
musl_ms=$(median_ms "$work" "$musl pw")
echo "whole process, median of $runs runs each, pinned to one CPU: glibc $glibc_ms ms, musl $musl_ms ms," \
  "musl/glibc $(python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.3f}')" "$glibc_ms" "$musl_ms")"
echo "peak resident memory: glibc $(peak_kib "$glibc" pw) KiB, musl $(peak_kib "$musl" pw) KiB"
taskset -cp "0-$((cpus - 1))" $$ >/dev/null  # the poller needs a CPU of its own beside the program

users=()
if [[ $(id -u) -eq 0 ]]; then
  users=(--users "$(id -u nobody):65533")
  cp "$glibc" "$work/mkbcrypt-glibc"
  cp "$musl" "$work/mkbcrypt-musl"
  glibc=$work/mkbcrypt-glibc
  musl=$work/mkbcrypt-musl
fi
echo "the password in the process list, $((runs * 5)) runs each:"
build/ci/tests/cmdline_poller "${users[@]}" "$((runs * 5))" -- glibc "$glibc" {} -- musl "$musl" {} \
  <<<"exposure-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" | sed 's/^/  /'
