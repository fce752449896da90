#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Core benchmark: our hash against libxcrypt's crypt_rn ("$2b$", same salt) at
# cost 10 in one interleaved run, and ours at costs 4 to 12.
# Needs libbenchmark-dev and libcrypt-dev. Usage: scripts/bench.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-15}
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
report=$(mktemp)
trap 'rm -f "$report"' EXIT
build/bench/bench/bcrypt_bench --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json >"$report" 2>/dev/null
python3 - "$report" "$repetitions" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))
context, median = runs["context"], {}
for b in runs["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b["real_time"]
        if "cycles" in b:
            median["clock_cycles"] = b["cycles"]
print(f"{context['num_cpus']} CPUs, {context['mhz_per_cpu']} MHz nominal")
ours, theirs = median["ours/cost/10"], median["libxcrypt/cost/10"]
encryptions = 2 * 521 * 2**10 + 521 + 3 * 64
print(f"cost 10, median of {sys.argv[2]}: ours {ours:.2f} ms, libxcrypt {theirs:.2f} ms, ours/libxcrypt {ours / theirs:.3f}")
clock = median.get("clock_cycles")
round_ns = ours * 1e6 / (encryptions * 16)
print(f"ours: {round_ns:.3f} ns per Blowfish round, {round_ns * clock / 1e9:.1f} cycles at the measured {clock / 1e9:.2f} GHz")
previous = None
for cost in range(4, 13):
    time = median[f"ours/cost/{cost}"]
    step = f"  x{time / previous:.2f}" if previous else ""
    print(f"  cost {cost:2d}: {time:9.3f} ms{step}")
    previous = time
PY
