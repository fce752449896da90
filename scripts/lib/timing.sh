# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Whole-process timing side by side, for the comparison scripts. Needs
# hyperfine and GNU time (Debian's hyperfine and time packages).

# time_in_rounds RUNS REPORT-DIR COMMAND...: hyperfine runs each command RUNS
# times (an even number) in rounds of two each, the order turning every round,
# since the machine's speed drifts within a run; one JSON report per round.
time_in_rounds() {
  local runs=$1 reports=$2 round
  shift 2
  local commands=("$@")
  for ((round = 0; round < runs / 2; round++)); do
    local order=("${commands[@]:round % $#}" "${commands[@]:0:round % $#}")
    hyperfine -N --style none --runs 2 --export-json "$reports/$round.json" "${order[@]}" >/dev/null 2>&1
  done
}

# median_ms REPORT-DIR COMMAND: the median time of the command over all rounds, in milliseconds.
median_ms() {
  python3 - "$1" "$2" <<'PY'
import json, pathlib, statistics, sys
times = [t for report in pathlib.Path(sys.argv[1]).glob("*.json") for result in json.load(open(report))["results"]
         if result["command"] == sys.argv[2] for t in result["times"]]
print(f"{statistics.median(times) * 1000:.2f}")
PY
}

# median_ratio REPORT-DIR COMMAND BASE: the median over the rounds of the
# command's time over BASE's in the same round; the speed drifts between
# rounds, much less within one.
median_ratio() {
  python3 - "$@" <<'PY'
import json, pathlib, statistics, sys
ratios = []
for report in pathlib.Path(sys.argv[1]).glob("*.json"):
    mean = {result["command"]: statistics.mean(result["times"]) for result in json.load(open(report))["results"]}
    ratios.append(mean[sys.argv[2]] / mean[sys.argv[3]])
print(f"{statistics.median(ratios):.3f}")
PY
}

# samples REPORT-DIR: every timed run of every round, a TSV row each under
# a header row, for the record.
samples() {
  python3 - "$1" <<'PY'
import json, pathlib, sys
print("round\tcommand\trun\tseconds")
reports = sorted(pathlib.Path(sys.argv[1]).glob("*.json"), key=lambda report: int(report.stem))
for number, report in enumerate(reports, 1):
    for result in json.load(open(report))["results"]:
        for run, seconds in enumerate(result["times"], 1):
            print(f"{number}\t{result['command']}\t{run}\t{seconds!r}")
PY
}

# peak_kib COMMAND...: the median over 9 runs of the command's peak resident set size, in KiB.
peak_kib() {
  for _ in 1 2 3 4 5 6 7 8 9; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | sed -n 5p
}
