#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process comparison, timed side by side by hyperfine in one run:
# `mkbcrypt pw` (the release build, hardened), the same build with
# MKBCRYPT_HARDENING=OFF, and the system crypt library's own command,
# `mkpasswd -m bcrypt-a -R 10 pw` (Debian's whois); then the peak resident
# memory of mkbcrypt and mkpasswd. The machine's speed drifts within a run,
# so the runs are made in rounds of two each, the order turning every round,
# and the medians are taken over all rounds.
# Usage: scripts/compare_process.sh [RUNS]   (per command, an even number)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
require_packages hyperfine whois time  # hyperfine is not in every release (Debian testing lacks it)
runs=${1:-60}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
cmake --preset release -B build/release-unhardened -DMKBCRYPT_HARDENING=OFF >/dev/null
cmake --build build/release-unhardened -j "$(nproc)" >/dev/null
ours=build/release/mkbcrypt
unhardened=build/release-unhardened/mkbcrypt
peer=(mkpasswd -m bcrypt-a -R 10)
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
commands=("$ours pw" "$unhardened pw" "${peer[*]} pw")
for ((round = 0; round < runs / 2; round++)); do
  order=("${commands[@]:round % 3}" "${commands[@]:0:round % 3}")
  hyperfine -N --style none --runs 2 --export-json "$reports/$round.json" "${order[@]}" >/dev/null 2>&1
done
peak_kib() {  # median over 9 runs of the peak resident set size
  for _ in 1 2 3 4 5 6 7 8 9; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | sed -n 5p
}
python3 - "$reports" "$(peak_kib "$ours" pw)" "$(peak_kib "${peer[@]}" pw)" "${commands[@]}" <<'PY'
import json, pathlib, statistics, sys
times = {command: [] for command in sys.argv[4:]}
for report in pathlib.Path(sys.argv[1]).glob("*.json"):
    for result in json.load(open(report))["results"]:
        times[result["command"]] += result["times"]
ours, unhardened, peer = (statistics.median(t) * 1000 for t in times.values())
print(f"median of {len(next(iter(times.values())))} runs each: mkbcrypt {ours:.2f} ms, "
      f"unhardened {unhardened:.2f} ms, mkpasswd {peer:.2f} ms")
print(f"mkbcrypt/unhardened {ours / unhardened:.3f}, mkbcrypt/mkpasswd {ours / peer:.3f}")
print(f"peak resident memory: mkbcrypt {sys.argv[2]} KiB, mkpasswd {sys.argv[3]} KiB")
PY
