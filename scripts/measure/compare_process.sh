#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process comparison, timed side by side by hyperfine in one run:
# `mkbcrypt pw` (the release build, hardened), the same build with
# MKBCRYPT_HARDENING=OFF, and the system crypt library's own command,
# `mkpasswd -m bcrypt-a -R 10 pw` (Debian's whois); then the peak resident
# memory of mkbcrypt and mkpasswd. The machine's speed drifts within a run,
# so the runs are made in rounds of two each, the order turning every round;
# the times are medians over all runs, the ratios medians of each round's own
# ratio. It prints the CPU and the variant of the hash that runs on it
# (bench/bcrypt_bench --variant), and writes all that as its record, with
# every run's time as its samples, in records/process/DATE-HOST/ (and the
# link latest.txt).
# Usage: scripts/measure/compare_process.sh [RUNS]   (per command, an even number)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
source scripts/lib/timing.sh
require_packages hyperfine whois time  # hyperfine is not in every release (Debian testing lacks it)
runs=${1:-60}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
cmake --preset release-unhardened >/dev/null
cmake --build build/release-unhardened -j "$(nproc)" >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target bcrypt_bench >/dev/null
ours=build/release/mkbcrypt
unhardened=build/release-unhardened/mkbcrypt
peer=(mkpasswd -m bcrypt-a -R 10)
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
commands=("$ours pw" "$unhardened pw" "${peer[*]} pw")
time_in_rounds "$runs" "$reports" "${commands[@]}"
read -r ours_ms unhardened_ms peer_ms < <(for command in "${commands[@]}"; do median_ms "$reports" "$command"; done | xargs)
summary=$(
  echo "the hash runs the $(build/bench/bench/bcrypt_bench --variant) variant on this CPU"
  echo "median of $runs runs each: mkbcrypt $ours_ms ms, unhardened $unhardened_ms ms, mkpasswd $peer_ms ms"
  echo "medians of each round's ratio: mkbcrypt/unhardened $(median_ratio "$reports" "${commands[0]}" "${commands[1]}")," \
    "mkbcrypt/mkpasswd $(median_ratio "$reports" "${commands[0]}" "${commands[2]}")"
  echo "peak resident memory: mkbcrypt $(peak_kib "$ours" pw) KiB, mkpasswd $(peak_kib "${peer[@]}" pw) KiB"
)
header=$(record_header "scripts/measure/compare_process.sh $runs")
echo "$header"
echo "$summary"
samples "$reports" >"$reports/samples.tsv"
echo "record: $({ echo "$header"; echo "$summary"; } | write_record process "" "$reports/samples.tsv")"
