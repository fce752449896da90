#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A benchmark of the test tiers, not a test: runs one tier in a fresh clone of
# the last commit on two cores (taskset -c 0,1 where the machine has more, or
# the two that MKBCRYPT_TIME_CORES names, so that two tiers can be timed side
# by side) and
# writes its record in records/test-times/DATE-HOST-TIER/ (and the link
# latest-TIER.txt to it): the command, the
# commit, the machine and its Debian release, the wall time of each run, and
# the closing lines of the tier (phases, each job's CPU and wall time,
# slowest entries and the last line), made again from the files that its run
# wrote, not read from what it printed. doc/testing.md links the latest
# record of each tier.
#
#   quick  scripts/test.sh --quick, twice: from the fresh clone, then again on
#          its builds
#   full   scripts/test.sh
#   ci     .ci/run
#   debian SUITE   scripts/run/in_debian_root.sh SUITE: the README's two commands
#          in a new minimal root of that Debian release (as root); the
#          record is TIER-SUITE
#
# Usage: scripts/measure/time_tiers.sh [quick|full|ci|debian SUITE]   (default full;
# as root, or as a user whose packages are in place)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/report.sh
tier=${1:-full}
case $tier in
  quick) command=(scripts/test.sh --quick) runs=2 ;;
  full) command=(scripts/test.sh) runs=1 ;;
  ci) command=(.ci/run) runs=1 ;;
  debian)
    [[ -n ${2:-} ]] || { echo "usage: scripts/measure/time_tiers.sh debian SUITE" >&2; exit 2; }
    command=(scripts/run/in_debian_root.sh "$2") runs=1 tier=debian-$2 ;;
  *) echo "usage: scripts/measure/time_tiers.sh [quick|full|ci|debian SUITE]" >&2; exit 2 ;;
esac
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  echo "time_tiers: note: uncommitted changes are not timed; the clone gets the last commit" >&2
pin=()
cores=all
if (($(nproc) > 2)); then
  pin=(taskset -c "${MKBCRYPT_TIME_CORES:-0,1}")
  cores=2
fi

# closing_lines TIER, in the clone after its run: the tier's closing lines
# from the files that the run wrote, read by their own readers.
closing_lines() {
  local results=(/usr/bin/python3 scripts/run/results.py)
  case $1 in
    quick)
      print_cache_use build/ccache-stats.log
      phases_line "quick test command" <build/jobs/phases.tsv
      "${results[@]}" total build
      ;;
    full | ci)
      print_cache_use build/ccache-stats.log
      print_job_times build/jobs/times.tsv
      "${results[@]}" slowest build
      phases_line "test command" <build/jobs/phases.tsv
      if [[ $1 == ci ]]; then
        phases_line CI <build/jobs/ci-phases.tsv
        "${results[@]}" total build build/users/nobody build/roots/trixie
      else
        "${results[@]}" total build
      fi
      ;;
    debian-*) "${results[@]}" total "build/roots/${1#debian-}" ;;
  esac
}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mkbcrypt-times-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
# As root, where the kernel accounts for processes (acct(2)), the run's
# processes are accounted for, and the record says where its CPU time went,
# by job and command: the last run's, in processes.tsv beside samples.tsv.
# Elsewhere the tier is timed all the same, and the note says why not.
profile=()
if ((EUID == 0)) && /usr/bin/python3 scripts/measure/process_tree_cpu.py run "$work/probe" -- true 2>"$work/probe.why"; then
  profile=(/usr/bin/python3 "$PWD/scripts/measure/process_tree_cpu.py" run "$work/accounting" --)
else
  echo "time_tiers: note: no process accounting: $(cat "$work/probe.why" 2>/dev/null || echo "not root")" >&2
fi
git clone --quiet --no-local . "$work/mkbcrypt"
{
  record_header "${command[*]}${pin:+ (under ${pin[*]})}, on $cores cores"
} >"$work/record"
printf 'run\tseconds\tstatus\n' >"$work/samples.tsv"
for run in $(seq "$runs"); do
  started=$SECONDS
  status=0
  (cd "$work/mkbcrypt" && "${profile[@]}" "${pin[@]}" "${command[@]}") >"$work/run$run.log" 2>&1 </dev/null || status=$?
  echo "run $run: $((SECONDS - started)) s, status $status" >>"$work/record"
  printf '%s\t%s\t%s\n' "$run" "$((SECONDS - started))" "$status" >>"$work/samples.tsv"
  # The closing lines, made again from what the run wrote (its results
  # files, its jobs' and phases' times, the compiler cache's log), or a
  # failed run's last 40 lines.
  closing=""
  [[ $status -ne 0 ]] || closing=$(cd "$work/mkbcrypt" && closing_lines "$tier")
  [[ -n $closing ]] || closing=$(tail -n 40 "$work/run$run.log")
  { echo "closing lines of run $run:"; indent <<<"$closing"; } >>"$work/record"
  if [[ -s $work/accounting && -d $work/mkbcrypt/build/jobs ]]; then
    { /usr/bin/python3 scripts/measure/process_tree_cpu.py summary "$work/accounting" "$work/mkbcrypt/build/jobs" \
      "$work/processes.tsv" 2>&1 || echo "(the accounting could not be read)"; } | indent >>"$work/record"
  fi
  [[ $status -eq 0 ]] || break
done
folder=$(write_record test-times "$tier" "$work/samples.tsv" <"$work/record")
rm -f "$folder/processes.tsv"
[[ ! -f $work/processes.tsv ]] || cp "$work/processes.tsv" "$folder/processes.tsv"
cat "$work/record"
if [[ $status -ne 0 ]]; then
  # The record holds the failed run's last lines; its whole log stays here.
  kept=${TMPDIR:-/var/tmp}/mkbcrypt-times-$tier-failed.log
  cp "$work/run$run.log" "$kept"
  echo "time_tiers: the failed run's whole log: $kept" >&2
  exit 1
fi
