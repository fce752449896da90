# SPDX-License-Identifier: MIT
# Independent parts of a run, side by side. start_job runs a command in the
# background in a process group of its own, its output in a log of its own,
# at most MKBCRYPT_PARALLEL jobs at once (default: half the cores, at least
# two, so that one job's waiting and its serial steps leave no core idle);
# wait_for_jobs prints each job's log whole as it ends, and at the first that
# fails ends the others and fails. Each command is a program (a script, or
# bash -c), so that its own set -e holds.

job_folder=build/jobs
job_names=()
job_pids=()
job_limit=${MKBCRYPT_PARALLEL:-$(($(nproc) / 2 > 2 ? $(nproc) / 2 : 2))}

jobs_running() {  # the number of jobs started and not ended
  local name count=0
  for name in "${job_names[@]}"; do
    [[ -f $job_folder/$name.status ]] || count=$((count + 1))
  done
  echo "$count"
}

# start_job NAME PROGRAM [ARGUMENT...]
start_job() {
  local name=$1
  shift
  mkdir -p "$job_folder"
  while (($(jobs_running) >= job_limit)); do
    sleep 1
  done
  rm -f "$job_folder/$name.status" "$job_folder/$name.log"
  echo "== $name: started ($(date -u +%T))"
  JOB_STATUS=$job_folder/$name.status setsid bash -c 'started=$SECONDS; status=0; "$@" || status=$?
    echo "$status $((SECONDS - started))" >"$JOB_STATUS.tmp" && mv "$JOB_STATUS.tmp" "$JOB_STATUS"' \
    job "$@" >"$job_folder/$name.log" 2>&1 </dev/null &
  job_names+=("$name")
  job_pids+=($!)
}

end_jobs() {  # ends every job still running, with its process group
  local index
  for index in "${!job_names[@]}"; do
    [[ -f $job_folder/${job_names[index]}.status ]] || kill -TERM -- "-${job_pids[index]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

# wait_for_jobs: waits for every job started; prints each log as its job ends.
wait_for_jobs() {
  local name status seconds printed=" "
  while :; do
    for name in "${job_names[@]}"; do
      [[ $printed != *" $name "* && -f $job_folder/$name.status ]] || continue
      read -r status seconds <"$job_folder/$name.status"
      printed+="$name "
      cat "$job_folder/$name.log"
      if [[ $status -ne 0 ]]; then
        echo "== $name: FAILED, status $status, after $(minutes "$seconds")"
        end_jobs
        return 1
      fi
      echo "== $name: passed, $(minutes "$seconds")"
    done
    (($(jobs_running) > 0)) || break
    sleep 1
  done
  wait
  job_names=()
  job_pids=()
}
