#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Core benchmark: our hash against libxcrypt's crypt_rn ("$2b$", same salt) at
# cost 10 side by side (bench/bcrypt_bench.cpp says how), each extraction
# variant this CPU can run beside them, and ours at costs 4 to 12. It prints the CPU (model, vendor,
# family, model number), the compiler, the variant the hash picks here, the
# clock measured by a chain of additions and checked by one of
# multiplications, the medians, ours/libxcrypt and the cycles per Blowfish
# round; and writes that as its record, with each repetition of each
# benchmark as its samples (the benchmarks report ms, as they are set), in
# records/bench/DATE-HOST-COMPILER/ (and the link latest-COMPILER.txt to its
# record), where doc/performance.md takes its figures.
# Needs libbenchmark-dev and libcrypt-dev. Usage: scripts/measure/bench.sh [REPETITIONS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/report.sh
repetitions=${1:-15}
# g++ builds what ships (the bench preset); CXX=clang++ measures the other
# compiler (bench-clang), each in its preset's folder.
compiler=${CXX:-g++}
case $(basename "$compiler") in
  g++) preset=bench ;;
  clang++) preset=bench-clang ;;
  *) echo "bench.sh: CXX is g++ or clang++, the compilers of its presets" >&2; exit 2 ;;
esac
folder=build/$preset
cmake --preset "$preset" >/dev/null
cmake --build "$folder" -j "$(nproc)" >/dev/null
report=$(mktemp)
summary=$(mktemp)
samples=$(mktemp)
rounds=$(mktemp)
trap 'rm -f "$report" "$summary" "$samples" "$rounds"' EXIT
MKBCRYPT_BENCH_ROUNDS=$rounds "$folder/bench/bcrypt_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json >"$report" 2>/dev/null
python3 - "$report" "$repetitions" >"$summary" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))
context, median, side = runs["context"], {}, {}
for b in runs["benchmarks"]:
    if b["run_name"].startswith("side_by_side/"):
        side = b
    elif b.get("aggregate_name") == "median":
        median[b["run_name"]] = b["real_time"]
    elif b.get("run_type") == "iteration":  # one repetition gives no median: its one run
        median.setdefault(b["run_name"], b["real_time"])
print(f"compiler: {context.get('compiler', '?')}; the hash runs the {context.get('variant', '?')} variant here")
if "clock_add_GHz" in side:
    add, imul, apart = side["clock_add_GHz"], side["clock_imul_GHz"], side["clock_add/imul"]
    verdict = "agree" if abs(apart - 1) <= 0.05 else "DISAGREE: the cycle counts below are not to be trusted"
    print(f"clock: {add:.2f} GHz by a chain of additions, {imul:.2f} GHz by one of multiplications, "
          f"{apart:.3f} the one over the other in a round ({verdict})")
print(f"cost 10, side by side, medians of {side['iterations']} rounds: ours {side['ours_ms']:.2f} ms, "
      f"libxcrypt {side['libxcrypt_ms']:.2f} ms, ours/libxcrypt {side['ours/libxcrypt']:.3f}")
for variant in ("portable", "bmi1"):
    if f"{variant}/libxcrypt" in side:
        print(f"  the {variant} variant/libxcrypt {side[f'{variant}/libxcrypt']:.3f}")
if "ours_cycles_per_round" in side:
    print(f"cycles per Blowfish round: ours {side['ours_cycles_per_round']:.2f}, "
          f"libxcrypt {side['libxcrypt_cycles_per_round']:.2f}")
print(f"ours by cost, median of {sys.argv[2]}:")
previous = None
for cost in range(4, 13):
    time = median[f"ours/cost/{cost}"]
    step = f"  x{time / previous:.2f}" if previous else ""
    print(f"  cost {cost:2d}: {time:9.3f} ms{step}")
    previous = time
PY
header=$(record_header "scripts/measure/bench.sh $repetitions (CXX=$compiler)")
echo "$header"
cat "$summary"

# Each repetition of each benchmark, and each round of the side-by-side one
# (one hash of each work, its time alone: no CPU time, one iteration).
python3 - "$report" "$rounds" >"$samples" <<'PY'
import json, sys
print("benchmark\trepetition\treal_time_ms\tcpu_time_ms\titerations")
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        print(f"{b['run_name']}\t{b.get('repetition_index', 0)}\t{b['real_time']!r}\t{b['cpu_time']!r}\t{b['iterations']}")
for line in open(sys.argv[2]):
    name, index, milliseconds = line.split()
    print(f"{name}\t{index}\t{milliseconds}\t\t1")
PY
[[ -s $rounds ]] || { echo "bench: the side-by-side benchmark wrote no rounds" >&2; exit 1; }
echo "record: $({ echo "$header"; cat "$summary"; } | write_record bench "$(basename "$compiler")" "$samples")"
