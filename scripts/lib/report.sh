# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the test scripts read back from a run to report it.
#
# The skip log (MKBCRYPT_SKIP_LOG) has one line per skipped check and build,
# BUILD<tab>FILE: REASON: written by tests/lib/environment.py for pytest, and
# by log_ctest_skips for CTest's own. A reason that begins "needs " is what
# this account or machine lacks; any other says why the build cannot run the
# check (under qemu-user, say).

# ctest_skipped CTEST-LOG: the names of the tests that CTest reports as skipped.
ctest_skipped() {
  sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).* (Skipped)$/\1/p' "$1" 2>/dev/null
}

# ctest_passed CTEST-LOG: the number of tests of a wholly green CTest run that
# ran and passed (CTest counts its skipped ones among them); nothing for any
# other run.
ctest_passed() {
  local total
  total=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$1" 2>/dev/null)
  [[ -z $total ]] || echo $((total - $(ctest_skipped "$1" | wc -l)))
}

# ctest_failed CTEST-LOG: the number of tests that a CTest run failed, or
# nothing where its summary line is missing.
ctest_failed() {
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of [0-9]*$/\1/p' "$1" 2>/dev/null
}

# ctest_ran CTEST-LOG: the number of tests that a CTest run counted, skipped
# ones included, or nothing where its summary line is missing.
ctest_ran() {
  sed -n 's/^[0-9]*% tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$1" 2>/dev/null
}

# log_ctest_skips CTEST-LOG BUILD SKIP-LOG: adds the tests that CTest skipped to the skip log.
log_ctest_skips() {
  local name
  while IFS= read -r name; do
    printf '%s\tctest: %s: skipped by the test itself (its output says why)\n' "$2" "$name" >>"$3"
  done < <(ctest_skipped "$1")
}

# skip_reasons SKIP-LOG: each skipped check once, with the builds that skipped
# it: "FILE: REASON [BUILD, ...]", those for the environment first.
skip_reasons() {
  [[ -s $1 ]] || return 0
  awk -F '\t' '{ if ($2 in builds) builds[$2] = builds[$2] ", " $1; else builds[$2] = $1 }
    END { for (reason in builds) print (reason ~ /: needs / ? 0 : 1) "\t" reason " [" builds[reason] "]" }' \
    <(sort -u "$1") | sort | cut -f2-
}

# indent: standard input, each line two spaces in.
indent() {
  sed 's/^/  /'
}

# print_skips SKIP-LOG: the skips, indented under a heading, if any.
print_skips() {
  local reasons
  reasons=$(skip_reasons "$1")
  [[ -z $reasons ]] || {
    echo "== skipped, each with its reason and the builds that skipped it"
    indent <<<"$reasons"
  }
}

# Each phase's time, for the closing lines: phase NAME closes the phase
# before it (if any) and starts NAME; print_phases closes the last and
# prints one line, in minutes, so that growth shows where it comes from.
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
print_phases() {  # print_phases LABEL
  local index line=""
  phase_seconds+=($((SECONDS - phase_started)))
  for index in "${!phase_names[@]}"; do
    line+="${line:+, }${phase_names[index]} $(minutes "${phase_seconds[index]}")"
  done
  echo "== $1 by phase: $line; all $(minutes "$SECONDS")"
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
