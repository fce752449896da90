# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the test scripts print of a run besides its results (those are
# scripts/run/results.py's): each phase's and job's time, the compiler cache's
# use, and the records of measurements (records/).

# indent: standard input, each line two spaces in.
indent() {
  sed 's/^/  /'
}

# Each phase's time, for the closing lines: phase NAME closes the phase
# before it (if any) and starts NAME; print_phases closes the last and
# prints one line, in minutes, so that growth shows where it comes from, and
# with FILE writes each phase's seconds there too (a TSV: phase, seconds),
# which scripts/measure/time_tiers.sh reads.
phase_names=()
phase_seconds=()
phase_started=$SECONDS
phase() {
  if ((${#phase_names[@]})); then
    phase_seconds+=($((SECONDS - phase_started)))
  fi
  phase_names+=("$1")
  phase_started=$SECONDS
}
print_phases() {  # print_phases LABEL [FILE]
  local index rows
  phase_seconds+=($((SECONDS - phase_started)))
  rows=$(printf 'phase\tseconds\n'
    for index in "${!phase_names[@]}"; do
      printf '%s\t%s\n' "${phase_names[index]}" "${phase_seconds[index]}"
    done
    printf 'all\t%s\n' "$SECONDS")
  [[ -z ${2:-} ]] || echo "$rows" >"$2"
  phases_line "$1" <<<"$rows"
}
phases_line() {  # phases_line LABEL: the line of the phases TSV on standard input (print_phases's)
  local name seconds line="" all=0
  while IFS=$'\t' read -r name seconds; do
    case $name in
      phase) ;;
      all) all=$seconds ;;
      *) line+="${line:+, }$name $(minutes "$seconds")" ;;
    esac
  done
  echo "== $1 by phase: $line; all $(minutes "$all")"
}
minutes() {  # minutes SECONDS: "12.3 min"
  printf '%d.%d min' $(($1 / 60)) $(($1 % 60 * 10 / 60))
}

# print_job_times TIMES-TSV: each job of the run (scripts/lib/jobs.sh), the
# most CPU time first, with its wall time, so that a run's cost shows by job.
print_job_times() {
  [[ -s $1 ]] || return 0
  echo "== each job's CPU and wall time, in minutes"
  sort -t $'\t' -k3,3nr "$1" | awk -F '\t' '{ printf "  %6.1f %6.1f  %s\n", $3 / 60, $2 / 60, $1 }'
}

# hand_over_results BUILD-ROOT FOLDER: the results files of another run
# (its BUILD/results/*.xml and BUILD/pytest/*.xml below BUILD-ROOT: a Debian
# root's, another user's clone's) copied into FOLDER, emptied first, laid out
# as they were, for scripts/run/results.py to count with this machine's.
hand_over_results() {
  rm -rf "$2"
  mkdir -p "$2"
  [[ -d $1 ]] || return 0
  (cd "$1" && find . -mindepth 3 -maxdepth 3 \( -path './*/results/*.xml' -o -path './*/pytest/*.xml' \) -print0 |
    tar --null -cf - -T -) | tar -xf - -C "$2"
}

# record_header COMMAND-LINE: the opening lines of a measurement's record
# (records/): the command, the commit (and whether the tree had changes),
# the date, the CPU (model, vendor, family, model number) and the system.
record_header() {
  local changes=""
  # The records themselves are left out: a run beside this one may be writing its own.
  [[ -z $(git status --porcelain --untracked-files=no -- . ':!records' 2>/dev/null) ]] ||
    changes=", with uncommitted changes"
  echo "command: $1"
  echo "commit: $(git rev-parse HEAD 2>/dev/null || echo none)$changes"
  echo "date: $(date -u +%FT%TZ)"
  echo "CPU: $(cpu_field 'model name') (vendor $(cpu_field vendor_id), family $(cpu_field 'cpu family')," \
    "model $(cpu_field model)), $(nproc --all) cores"
  # shellcheck disable=SC1091 # the machine's own
  echo "system: $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -r), as $(id -un)"
}

# write_record FOLDER [NAME [SAMPLES]]: standard input as the record
# records/FOLDER/DATE-HOST[-NAME]/record.txt, with the file SAMPLES (a TSV,
# a header row and a row a sample) as samples.tsv beside it, and
# latest[-NAME].txt linked to the record; prints the record's folder. HOST is
# the host's name and its CPU's vendor, family and model (vm-amd-f26m2; the
# records written before that named the host alone): machines of one
# workplace share a name, and one kind of CPU's record must not overwrite
# another's of the same day.
write_record() {
  local suffix=${2:+-$2} run
  run=$(date -u +%F)-$(hostname -s)-$(cpu_tag)$suffix
  mkdir -p "records/$1/$run"
  cat >"records/$1/$run/record.txt"
  rm -f "records/$1/$run/samples.tsv"
  [[ -z ${3:-} ]] || cp "$3" "records/$1/$run/samples.tsv"
  ln -sfn "$run/record.txt" "records/$1/latest$suffix.txt"
  echo "records/$1/$run"
}

cpu_field() {  # cpu_field NAME: that field of /proc/cpuinfo's first CPU
  sed -n "s/^$1[[:space:]]*: //p" /proc/cpuinfo | head -n 1
}

cpu_tag() {  # cpu_tag: the CPU's vendor, family and model in a file name, as intel-f6m85 or amd-f26m2
  local vendor
  case $(cpu_field vendor_id) in
    GenuineIntel) vendor=intel ;;
    AuthenticAMD) vendor=amd ;;
    HygonGenuine) vendor=hygon ;;
    "") uname -m && return ;;  # no vendor line: another architecture's /proc/cpuinfo
    *) vendor=$(cpu_field vendor_id | tr -c 'A-Za-z0-9\n' '-') ;;
  esac
  echo "$vendor-f$(cpu_field 'cpu family')m$(cpu_field model)"
}

# print_cache_use STATS-LOG: the compiler cache's hits and misses in this run,
# so that a run's time says whether it compiled from the sources.
print_cache_use() {
  [[ -s $1 ]] || return 0
  local stats
  stats=$(CCACHE_STATSLOG=$1 ccache --show-log-stats 2>/dev/null) || return 0
  echo "== compiler cache: $(awk '/^ *Hits:/ { print $2; exit }' <<<"$stats") hits," \
    "$(awk '/^ *Misses:/ { print $2; exit }' <<<"$stats") misses (ccache)"
}
