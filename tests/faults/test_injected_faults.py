# SPDX-License-Identifier: MIT
"""Every system call that mkbcrypt makes, start-up included, fails in turn at
each of its occurrences with each error it can return (strace --inject): every
run keeps the promise, and every fault in a call of mkbcrypt's own code ends
in the hash or in status 2 with its message, never in a signal.

The calls are those of a traced run of the built program, so a C library that
makes other calls is covered all the same. The C library's start-up, before
mkbcrypt's code runs, has answers of its own: a call it cannot do without (its thread block
from brk, the thread pointer, the read-only relocations) ends the process,
some by a crash with no message, and standard output stays empty then too."""
import collections
import itertools
import os
import pathlib
import re
import resource
import shutil

import pytest

import build_facts
import environment
import messages
from conftest import PASSWORD, describe_peer, judge, mkpasswd_bcrypt_a, run_limited

# Each call's errors, from its manual page. EINTR is listed where the call
# may be interrupted; mkbcrypt answers it by a retry, so the hash must follow.
ERRORS = {
    "arch_prctl": ["EFAULT", "EINVAL", "EPERM"],
    "set_tid_address": [],
    "set_robust_list": ["EINVAL"],
    "rseq": ["EINVAL", "EBUSY", "EFAULT"],
    "prlimit64": ["EFAULT", "EINVAL", "EPERM", "ESRCH"],
    "readlink": ["EACCES", "EFAULT", "EINVAL", "EIO", "ELOOP", "ENAMETOOLONG", "ENOENT", "ENOMEM", "ENOTDIR"],
    "readlinkat": ["EACCES", "EFAULT", "EINVAL", "EIO", "ELOOP", "ENAMETOOLONG", "ENOENT", "ENOMEM", "ENOTDIR"],
    "getrandom": ["EAGAIN", "EFAULT", "EINTR", "EINVAL"],
    "mprotect": ["EACCES", "EINVAL", "ENOMEM"],
    "prctl": ["EINVAL"],
    "rt_sigaction": ["EFAULT", "EINVAL"],
    "fstat": ["EBADF", "EFAULT", "ENOMEM", "EOVERFLOW"],
    "newfstatat": ["EBADF", "EFAULT", "ENOMEM", "EOVERFLOW"],
    "statx": ["EBADF", "EFAULT", "ENOMEM"],
    "fcntl": ["EBADF"],
    "lseek": ["EBADF", "EINVAL", "EOVERFLOW", "ESPIPE"],
    "fallocate": ["EBADF", "EDQUOT", "EFBIG", "EINTR", "EINVAL", "EIO", "ENODEV", "ENOSPC", "EOPNOTSUPP", "ESPIPE"],
    "write": ["EAGAIN", "EBADF", "EDQUOT", "EFAULT", "EFBIG", "EINTR", "EINVAL", "EIO", "ENOSPC", "EPERM", "EPIPE"],
    "exit_group": [],
}
# What a seccomp filter can make of any call, whatever the kernel itself would answer.
ANY_CALL = ["ENOSYS", "EPERM"]
# The first call of mkbcrypt's own code (main's first act, before it takes the password); every later call is
# made by mkbcrypt or the hasher.
OWN_FIRST_CALL = "prctl"
# The sweeps below, a run for each fault of each call, depend on the calls that the C library and the link
# mode make; they run on one build of each (MKBCRYPT_FAULT_SWEEP), where every other build runs the cases
# named here and the command tests' failing sources and outputs.
sweep = pytest.mark.skipif(os.environ.get("MKBCRYPT_FAULT_SWEEP", "ON") != "ON",
                           reason="the sweep over every call runs on one build of each C library and link mode")
CALL = re.compile(r"^(\w+)\((.*)\)\s+= (\S+)")
# A traced run that takes this much CPU time loops; an unoptimised hash takes a few seconds, mkpasswd's a
# fraction of one.
CPU_SECONDS = 20
PEER_CPU_SECONDS = 3
LOOPS = "killed by SIGKILL"  # at the CPU limit
# The calls for which 0 is an address, not nothing done: the C library takes it for one (later glibc maps
# its getrandom's state with mmap in mkbcrypt's own call), and crashes on it with nothing written.
ADDRESS_CALLS = {"mmap", "mmap2", "mremap", "brk"}


def run_traced(strace: str, mkbcrypt: list, output, trace_to="/dev/null", inject=(), cpu_seconds=None):
    """mkbcrypt under strace, its memory laid out alike in every run (so that the break it is refused is
    the one it had), standard output to a regular file under a file-size limit, so that every check of the
    write path runs, or to a pipe (output None). A run that would loop for ever is ended by a limit of
    CPU time far above a hash's (soft and hard: it is killed)."""
    options = [option for injection in inject for option in ("-e", f"inject={injection}")]
    limits = {resource.RLIMIT_FSIZE: 1 << 20, resource.RLIMIT_CPU: cpu_seconds or CPU_SECONDS}
    return run_limited(mkbcrypt, limits, output=output, fixed=True, prefix=(strace, "-qq", "-o", trace_to, *options))


def traced_calls(strace: str, mkbcrypt: list, tmp_path) -> list:
    """(name, result) of each system call of one ordinary run, in order, without the execve that starts it."""
    trace = tmp_path / "trace"
    run = run_traced(strace, mkbcrypt, tmp_path / "out", trace_to=str(trace))
    assert judge(run) == "hash"
    calls = [(match.group(1), match.group(3)) for line in trace.read_text().splitlines()
             if (match := CALL.match(line))]
    assert calls[0][0] == "execve" and OWN_FIRST_CALL in [name for name, _ in calls], calls
    return calls[1:]


def faults(calls: list):
    """(name, occurrence, what is injected, whether mkbcrypt's own code has started) for every fault to try."""
    seen = collections.Counter()
    in_own_code = False
    previous_break = None
    for name, result in calls:
        seen[name] += 1
        in_own_code = in_own_code or name == OWN_FIRST_CALL
        errors = ERRORS.get(name, []) + ANY_CALL
        for error in dict.fromkeys(errors):
            yield name, seen[name], f"error={error}", in_own_code
        # The kernel refuses brk by returning the break unchanged, not an error.
        if name == "brk" and previous_break is not None:
            yield name, seen[name], f"retval={int(previous_break, 16)}", in_own_code
        if name == "brk":
            previous_break = result


def tally(run, where: str, outcomes: collections.Counter, wrong: list):
    """The run's outcome, counted in `outcomes`; or None, the broken promise noted in `wrong` with `where`."""
    try:
        outcome = judge(run)
    except AssertionError as broken:
        wrong.append(f"{where}: {str(broken).splitlines()[0]}")
        return None
    outcomes[outcome] += 1
    return outcome


# doc/testing.md's table of how each call's faults end is of the static glibc program on Debian 12's
# x86-64; there the sweep holds the table to what it saw.
DOCUMENTED_BUILD = ("glibc", "static-pie", "12", "x86_64")
ENDINGS = {"the hash": "hash", "SIGSEGV": "killed by SIGSEGV", "status 2": "status 2", "status 127": "status 127"}


def documented_endings() -> dict:
    """Each call of the document's table, with the endings that its row names."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "doc" / "testing.md").read_text()
    table = text[text.index("| call | outcome |"):].split("\n\n")[0]
    endings = {}
    for line in table.splitlines()[2:]:
        calls, outcome = (cell.strip() for cell in line.strip().strip("|").split("|"))
        for call in re.sub(r"\s*\(.*", "", calls).split(", "):
            endings[call] = {name for wording, name in ENDINGS.items() if wording in outcome}
    return endings


def program_machine(path: str) -> str:
    """The architecture that the program at `path` is built for, from its ELF header: the kernel's (uname)
    may be another's, for a 32-bit program on a 64-bit kernel."""
    with open(path, "rb") as program:
        header = program.read(20)
    machine = int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")
    return {(2, 62): "x86_64", (1, 3): "i386"}.get((header[4], machine), f"ELF machine {machine}")


def documents_this_build() -> bool:
    facts = build_facts.of_the_program()
    return (facts["c_library"], facts["link_mode"], environment.debian_release(),
            program_machine(os.environ["MKBCRYPT"])) == DOCUMENTED_BUILD


@sweep
def test_every_fault_of_every_system_call_leaves_the_hash_whole_or_absent(strace, tmp_path):
    program = [os.environ["MKBCRYPT"], PASSWORD]
    calls = traced_calls(strace, program, tmp_path)
    summary = collections.defaultdict(collections.Counter)
    wrong = []
    for name, occurrence, injected, in_own_code in faults(calls):
        run = run_traced(strace, program, tmp_path / "out", inject=[f"{name}:{injected}:when={occurrence}"])
        if (outcome := tally(run, f"{name} #{occurrence} {injected}", summary[name], wrong)) is None:
            continue
        if injected == "error=EINTR" and outcome != "hash":
            wrong.append(f"{name} #{occurrence} {injected}: {outcome}, but an interrupted call is retried")
        if in_own_code and outcome not in ("hash", "status 2"):
            wrong.append(f"{name} #{occurrence} {injected}: {outcome} in mkbcrypt's own code")
    print(f"{sum(sum(c.values()) for c in summary.values())} faults over {len(calls)} calls of {len(summary)} system calls:")
    for name, outcomes in summary.items():
        print(f"  {name}: " + ", ".join(f"{count} {outcome}" for outcome, count in sorted(outcomes.items())))
    assert not wrong, "\n".join(wrong)
    if documents_this_build():
        seen = {name: set(outcomes) for name, outcomes in summary.items()}
        documented = documented_endings()
        assert documented == seen, "doc/testing.md's table of the calls' faults is not what the sweep saw: " + "; ".join(
            f"{name}: the table {sorted(documented.get(name, []))}, the sweep {sorted(seen.get(name, []))}"
            for name in sorted(set(documented) | set(seen)) if documented.get(name) != seen.get(name))


@sweep
def test_a_call_that_returns_0_having_done_nothing_never_hangs_the_program(strace, tmp_path):
    # What a seccomp filter that answers with errno 0 makes of a call: 0, and
    # nothing done. Each call of a traced run returns 0 that way at that
    # occurrence alone, then at every occurrence from there on, with standard
    # output a file and a pipe: every run ends, keeps the promise, and in
    # mkbcrypt's own code ends in the hash or in status 2 (where 0 is no
    # address: ADDRESS_CALLS). mkpasswd beside it,
    # each call returning 0 at every occurrence, for the table.
    program = [os.environ["MKBCRYPT"], PASSWORD]
    calls = traced_calls(strace, program, tmp_path)
    seen = collections.Counter()
    in_own_code = False
    summary = collections.defaultdict(collections.Counter)
    wrong = []
    for name, _ in calls:
        seen[name] += 1
        in_own_code = in_own_code or name == OWN_FIRST_CALL
        for when, output in itertools.product((f"{seen[name]}", f"{seen[name]}+"), (tmp_path / "out", None)):
            injected = f"{name}:retval=0:when={when}"
            run = run_traced(strace, program, output, inject=[injected])
            where = f"{injected}, standard output {'a file' if output else 'a pipe'}"
            if name == "write" and when.endswith("+") and (run.status, run.stdout, run.stderr) == (2, b"", b""):
                # The message's write got nothing too; the status still tells.
                summary[name]["status 2, no message"] += 1
                continue
            if (outcome := tally(run, where, summary[name], wrong)) is None:
                continue
            if outcome == LOOPS or (in_own_code and name not in ADDRESS_CALLS and outcome not in ("hash", "status 2")):
                wrong.append(f"{where}: {outcome}")
    peer = [shutil.which("mkpasswd"), "-m", mkpasswd_bcrypt_a(), "-R", "10", PASSWORD]
    print(f"each call returning 0, having done nothing ({sum(seen.values())} calls, each alone and from there on):")
    for name, outcomes in summary.items():
        theirs = describe_peer(run_traced(strace, peer, None, inject=[f"{name}:retval=0"], cpu_seconds=PEER_CPU_SECONDS))
        theirs = "loops" if theirs == LOOPS else theirs
        print(f"  {name}: mkbcrypt " + ", ".join(f"{count} {outcome}" for outcome, count in sorted(outcomes.items()))
              + f"; mkpasswd, at every occurrence: {theirs}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("injected, to_file, message", [
    # At every occurrence: each retry gets nothing again.
    ("getrandom:retval=0", False, messages.line(messages.NO_RANDOM)),
    # The hash's write alone, so that the message's write goes through.
    ("write:retval=0:when=1", True, messages.NO_SPACE),
    ("write:retval=0:when=1", False, messages.NO_SPACE),
], ids=["getrandom", "write-to-a-file", "write-to-a-pipe"])
def test_a_source_or_output_that_gives_nothing_is_a_failure(strace, tmp_path, injected, to_file, message):
    run = run_traced(strace, [os.environ["MKBCRYPT"], PASSWORD], tmp_path / "out" if to_file else None,
                     inject=[injected])
    assert (judge(run), run.stderr) == ("status 2", message)
