#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the package's DEP-8 tests (by default the two consumers' tests,
# consumers and servers, else the TESTs named) under autopkgtest RUNS times
# in a row (default 5) on two cores
# (taskset -c 0,1), beside another build on the same two cores (the debug
# preset built again and again from clean, with no compiler cache), as a
# buildd or Debian's CI may run them: a test whose start-up races the load
# fails here. Writes records/dep8/DATE-HOST-SUITE[-TEST...]/record.txt
# (the TESTs where they are not the default) and samples.tsv (each run's
# verdict of each test, and its seconds), and ends with status 1 unless
# every run passed every test.
#
# DSC and DEB are a release's source package and its package built for this
# machine; ROOT a minbase root of the suite as a tarball (the ones that
# tests/source_package lays). Needs root with a subordinate id range.
#
# Usage: scripts/measure/dep8_in_a_row.sh DSC DEB ROOT SUITE [RUNS [TEST...]]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/report.sh

usage="usage: scripts/measure/dep8_in_a_row.sh DSC DEB ROOT SUITE [RUNS [TEST...]]"
(($# >= 4)) || { echo "$usage" >&2; exit 2; }
dsc=$(realpath "$1") deb=$(realpath "$2") root=$(realpath "$3") suite=$4 runs=${5:-5}
shift $(($# < 5 ? $# : 5))
tests=("$@")
record_name=$suite
if ((${#tests[@]} == 0)); then
  tests=(consumers servers)
else
  record_name+=$(printf -- '-%s' "${tests[@]}")
fi
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
other=""
stop_other() { [[ -z $other ]] || kill -- -"$other" 2>/dev/null || true; }
trap 'stop_other; rm -rf "$work"' EXIT

# The other build: a process group of its own, so that it stops whole.
# shellcheck disable=SC2016 # the loop expands its own argument
setsid bash -c 'while :; do
  rm -rf "$1"
  CCACHE_DISABLE=1 taskset -c 0,1 cmake --preset debug -B "$1" >/dev/null &&
    CCACHE_DISABLE=1 taskset -c 0,1 cmake --build "$1" -j 2 >/dev/null || exit 1
done' other "$work/other-build" &
other=$!

printf 'run\ttest\tverdict\tseconds\n' >"$work/samples.tsv"
passed=0
for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  status=0
  taskset -c 0,1 autopkgtest --output-dir "$work/run-$run" "${tests[@]/#/--test-name=}" \
    -U "$deb" "$dsc" -- unshare --release "$suite" --arch "$arch" --tarball "$root" \
    >"$work/run-$run.log" 2>&1 || status=$?
  seconds=$((SECONDS - started))
  verdicts=$(sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$work/run-$run.log" | awk '$2 ~ /^(PASS|FAIL|SKIP|FLAKY)/ {print $1 "\t" $2}')
  for test in "${tests[@]}"; do
    verdict=$(awk -v test="$test" '$1 == test {print $2}' <<<"$verdicts")
    printf '%s\t%s\t%s\t%s\n' "$run" "$test" "${verdict:-none}" "$seconds" >>"$work/samples.tsv"
  done
  if ((status == 0)) && [[ $(grep -c PASS <<<"$verdicts") == "${#tests[@]}" ]]; then
    passed=$((passed + 1))
    echo "run $run: every test passed, $seconds s"
  else
    echo "run $run: status $status, $(tr '\n\t' '; ' <<<"$verdicts")$seconds s"
    tail -n 40 "$work/run-$run.log" | indent
  fi
done
kill -0 "$other" 2>/dev/null || { echo "dep8_in_a_row: the other build stopped: its load was not there" >&2; exit 1; }

summary="$passed of $runs runs in a row passed every test of ${tests[*]} (autopkgtest, unshare, $suite), beside another build, on 2 cores"
echo "$summary"
{ record_header "scripts/measure/dep8_in_a_row.sh $(basename "$dsc") $(basename "$deb") $(basename "$root") $suite $runs ${tests[*]}"
  echo "$summary"; } | write_record dep8 "$record_name" "$work/samples.tsv"
((passed == runs))
