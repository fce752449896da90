#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where a run's CPU time went, process by process: a measurement, not a test.

  run ACCOUNTING -- COMMAND...   runs COMMAND with the kernel's process
                                 accounting written to ACCOUNTING (root:
                                 acct(2)), and ends with COMMAND's status
  summary ACCOUNTING JOBS TSV    prints the CPU time of each job of the run
                                 (the job folder JOBS, whose NAME.pid files
                                 scripts/lib/jobs.sh writes, and a job's
                                 scripts for its parts, JOB:PART.pid) and,
                                 in each, of the commands that used most;
                                 writes every (job, command) row to TSV

Each process that ended while accounting was on leaves one record (Linux's
version 3 layout, linux/acct.h): its pid, its parent's, when it started, how
long it ran and the CPU time it used itself, not its children's. A process
is given to the nearest job or part whose process it descends from; what descends from no
job (the run's own steps) is "(outside the jobs)". Process ids are reused
within a long run (pid_max may be 32768), so a parent is the record of that
pid that had started, and had not yet ended, when its child started. A
process whose parent ended first is given to whatever adopted it; the
kernel turns accounting off by itself where the disk it writes to runs
short of room, which the summary would show as missing time."""
import collections
import ctypes
import fcntl
import os
import pathlib
import signal
import struct
import subprocess
import sys

# struct acct_v3: flag, version, tty, exit code, uid, gid, pid, ppid, btime (seconds), etime (a float, in
# ticks), then eight comp_t (utime, stime, mem, io, rw, minflt, majflt, swaps) and the 16-byte command name.
RECORD = struct.Struct("<BBHIIIIIIf8H16s")
VERSION_3 = 3
BIG_ENDIAN = 0x80  # in the version byte: the file was written by a big-endian kernel
# Version 3 counts its times (etime and the comp_t ones) in ticks of AHZ, which the kernel fixes at 100 a
# second for that version, whatever its HZ.
TICKS = 100
OUTSIDE = "(outside the jobs)"
# How many seconds after a job's process started its start may have been noted: the queue notes it after the
# process is made, on cores that may all be busy.
LATE_NOTE = 15


def from_comp(value: int) -> int:
    """comp_t: a 13-bit mantissa and a base-8 exponent in the top 3 bits."""
    return (value & 0x1FFF) << (3 * (value >> 13))


def records(path: pathlib.Path) -> list:
    """(pid, ppid, start, end, cpu seconds, command) of each version 3 record, in the order written."""
    data = path.read_bytes()
    found = []
    for offset in range(0, len(data) - RECORD.size + 1, RECORD.size):
        fields = RECORD.unpack_from(data, offset)
        if fields[1] != VERSION_3:
            raise SystemExit(f"process_tree_cpu: {path}: record at {offset} is not of version 3, little-endian")
        pid, ppid, started, elapsed = fields[6], fields[7], fields[8], fields[9] / TICKS
        cpu = (from_comp(fields[10]) + from_comp(fields[11])) / TICKS
        command = fields[18].split(b"\0", 1)[0].decode(errors="replace")
        found.append((pid, ppid, started, started + elapsed, cpu, command))
    return found


LOCK = pathlib.Path("/run/lock/mkbcrypt-process-accounting")


def run(accounting: pathlib.Path, command: list) -> int:
    """The kernel keeps one accounting file for the whole machine: a second measurement would take it over
    and turn it off under the first, so one waits for none and refuses while another runs (the lock)."""
    libc = ctypes.CDLL(None, use_errno=True)
    LOCK.parent.mkdir(parents=True, exist_ok=True)
    with LOCK.open("w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise SystemExit("process_tree_cpu: another measurement holds the process accounting; run after it")
        accounting.parent.mkdir(parents=True, exist_ok=True)
        accounting.write_bytes(b"")
        if libc.acct(os.fsencode(accounting)) != 0:
            raise SystemExit(f"process_tree_cpu: acct: {os.strerror(ctypes.get_errno())}")
        # Accounting is the machine's: it is turned off however this ends, a signal to end it among them.
        for number in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, lambda received, _: sys.exit(128 + received))
        try:
            return subprocess.run(command).returncode
        finally:
            libc.acct(None)


def job_starts(jobs: pathlib.Path) -> dict:
    """{(pid, start second): job name} from the job folder's NAME.pid files ("PID START")."""
    found = {}
    for path in jobs.glob("*.pid"):
        pid, start = path.read_text().split()
        found[int(pid), int(start)] = path.stem
    return found


def attributed(found: list, jobs: dict) -> dict:
    """{(job, command): [cpu seconds, processes]}."""
    by_pid = collections.defaultdict(list)
    for index, (pid, _, started, ended, _, _) in enumerate(found):
        by_pid[pid].append((started, ended, index))

    def parent_of(index: int):
        _, ppid, started, _, _, _ = found[index]
        # The record of the parent's pid that covers the child's start (a second's leeway: btime is whole
        # seconds), the latest such.
        covering = [(start, other) for start, end, other in by_pid.get(ppid, ())
                    if other != index and start <= started + 1 and end >= started - 1]
        return max(covering)[1] if covering else None

    job_of = {}

    def job(index: int) -> str:
        chain = []
        current = index
        name = OUTSIDE
        while current is not None:
            if current in job_of:
                name = job_of[current]
                break
            pid, _, started, _, _, _ = found[current]
            hit = next((jobs[pid, started + late] for late in range(-1, LATE_NOTE)
                        if (pid, started + late) in jobs), None)
            chain.append(current)
            if hit:
                name = hit
                break
            current = parent_of(current)
            if len(chain) > 10000:
                break
        for member in chain:
            job_of[member] = name
        return name

    table = collections.defaultdict(lambda: [0.0, 0])
    for index, (_, _, _, _, cpu, command) in enumerate(found):
        row = table[job(index), command]
        row[0] += cpu
        row[1] += 1
    return table


def summary(accounting: pathlib.Path, jobs_folder: pathlib.Path, tsv: pathlib.Path) -> None:
    table = attributed(records(accounting), job_starts(jobs_folder))
    by_job = collections.defaultdict(float)
    for (job, _), (cpu, _) in table.items():
        by_job[job] += cpu
    total = sum(by_job.values())
    print(f"CPU time of every process that ended, by job: {total / 60:.1f} min in all")
    for job, cpu in sorted(by_job.items(), key=lambda item: -item[1]):
        commands = sorted(((row[0], command) for (of, command), row in table.items() if of == job), reverse=True)
        top = ", ".join(f"{command} {seconds / 60:.1f}" for seconds, command in commands[:5] if seconds >= 6)
        print(f"  {cpu / 60:6.1f}  {job}{': ' + top if top else ''}")
    by_command = collections.defaultdict(float)
    for (_, command), (cpu, _) in table.items():
        by_command[command] += cpu
    top = sorted(by_command.items(), key=lambda item: -item[1])[:10]
    print("by command, in all: " + ", ".join(f"{command} {cpu / 60:.1f}" for command, cpu in top))
    with tsv.open("w") as out:
        out.write("job\tcommand\tcpu_seconds\tprocesses\n")
        for (job, command), (cpu, count) in sorted(table.items(), key=lambda item: (item[0][0], -item[1][0])):
            out.write(f"{job}\t{command}\t{cpu:.2f}\t{count}\n")


def main(arguments: list) -> int:
    if len(arguments) >= 3 and arguments[0] == "run" and arguments[2] == "--":
        return run(pathlib.Path(arguments[1]), arguments[3:])
    if len(arguments) == 4 and arguments[0] == "summary":
        summary(*map(pathlib.Path, arguments[1:]))
        return 0
    print("usage: process_tree_cpu.py run ACCOUNTING -- COMMAND... | summary ACCOUNTING JOBS TSV", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
