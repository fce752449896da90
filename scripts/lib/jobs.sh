# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Independent parts of a run, side by side. queue_job adds a job: a program
# (a script, or bash -c, so that its own set -e holds) and the jobs it must
# wait for. run_jobs starts each queued job, in the order queued, once those
# it waits for have passed and fewer than MKBCRYPT_PARALLEL jobs run (default:
# half the cores, at least two, so that one job's waiting and serial steps
# leave no core idle). Each job runs in a process group of its own, its
# output in build/jobs/NAME.log, printed whole as it ends; at the first that
# fails, run_jobs ends the others and fails.

job_folder=build/jobs
job_limit=${MKBCRYPT_PARALLEL:-$(($(nproc) / 2 > 2 ? $(nproc) / 2 : 2))}
queued_names=()
queued_after=()
queued_commands=()
running_pids=()
running_names=()

# queue_job NAME [--after NAME...  --] PROGRAM [ARGUMENT...]
queue_job() {
  local name=$1 after=" "
  shift
  if [[ $1 == --after ]]; then
    shift
    while [[ $1 != -- ]]; do
      after+="$1 "
      shift
    done
    shift
  fi
  queued_names+=("$name")
  queued_after+=("$after")
  queued_commands+=("$(printf '%q ' "$@")")
}

start_job() {  # start_job NAME PROGRAM [ARGUMENT...]
  local name=$1
  shift
  mkdir -p "$job_folder"
  rm -f "$job_folder/$name.status"
  echo "== $name: started ($(date -u +%T))"
  # The status file: the job's status, its wall time and the CPU time of the
  # processes it waited for (bash's times: user and system, of its children),
  # in seconds, so that the closing lines show where the cores went.
  # shellcheck disable=SC2016 # the script that bash -c runs expands these itself
  JOB_STATUS=$job_folder/$name.status setsid bash -c 'started=$SECONDS; status=0; "$@" || status=$?
    times >"$JOB_STATUS.times"
    cpu=$(awk "NR == 2 { gsub(/[ms]/, \" \"); printf \"%d\", \$1 * 60 + \$2 + \$3 * 60 + \$4 }" "$JOB_STATUS.times")
    echo "$status $((SECONDS - started)) $cpu" >"$JOB_STATUS.tmp" && mv "$JOB_STATUS.tmp" "$JOB_STATUS"' \
    job "$@" >"$job_folder/$name.log" 2>&1 </dev/null &
  # Its process and when it started, by which a measurement of the run gives
  # each process to its job (scripts/measure/process_tree_cpu.py).
  note_part "$name" "$!"
  running_pids+=($!)
  running_names+=("$name")
}

# note_part NAME PID: a job (start_job) or a part of one (JOB:PART), running
# as PID, noted with the second it was noted in, so that a measurement of
# the run tells its processes from the rest. Nothing outside a run of the
# queue (no job folder).
note_part() {
  [[ ! -d $job_folder ]] || echo "$2 $(date +%s)" >"$job_folder/$1.pid"
}

end_jobs() {  # ends every job still running, with its process group
  local pid
  for pid in "${running_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  running_pids=()
  running_names=()
  wait 2>/dev/null || true
}

# run_jobs: runs every queued job; fails at the first job that fails.
run_jobs() {
  local passed=" " index name status seconds cpu still_pids still_names dependency ready
  while ((${#queued_names[@]} + ${#running_names[@]})); do
    # Those that ended: their logs, in the order they are seen.
    still_pids=()
    still_names=()
    for index in "${!running_names[@]}"; do
      name=${running_names[index]}
      if [[ ! -f $job_folder/$name.status ]]; then
        still_pids+=("${running_pids[index]}")
        still_names+=("$name")
        continue
      fi
      wait "${running_pids[index]}" 2>/dev/null || true
      read -r status seconds cpu <"$job_folder/$name.status"
      cat "$job_folder/$name.log"
      if [[ $status -ne 0 ]]; then
        echo "== $name: FAILED, status $status, after $(minutes "$seconds")"
        running_pids=("${still_pids[@]}" "${running_pids[@]:index+1}")
        end_jobs
        queued_names=()
        return 1
      fi
      echo "== $name: passed, $(minutes "$seconds"), $(minutes "$cpu") of CPU time"
      printf '%s\t%s\t%s\n' "$name" "$seconds" "$cpu" >>"$job_folder/times.tsv"
      passed+="$name "
    done
    running_pids=("${still_pids[@]}")
    running_names=("${still_names[@]}")
    # Those that may start now, in the order queued.
    for index in "${!queued_names[@]}"; do
      ((${#running_names[@]} < job_limit)) || break
      ready=1
      for dependency in ${queued_after[index]}; do
        [[ $passed == *" $dependency "* ]] || ready=0
      done
      ((ready)) || continue
      eval "start_job ${queued_names[index]} ${queued_commands[index]}"
      unset 'queued_names[index]' 'queued_after[index]' 'queued_commands[index]'
    done
    if ((${#queued_names[@]} && ${#running_names[@]} == 0)); then
      echo "jobs: ${queued_names[*]} wait for jobs that were never queued" >&2
      return 1
    fi
    sleep 0.2
  done
}
