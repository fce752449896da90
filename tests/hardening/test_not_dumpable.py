# SPDX-License-Identifier: MIT
"""While mkbcrypt holds the password, other processes of its user can neither
read its memory (ptrace, /proc/PID/mem) nor get it written to disk in a core
dump. mkbcrypt runs as an unprivileged user and is held, password copied and
hash not yet begun, at its call for the salt. A copy built without the
prctl call is the control: there every one of these checks sees through.
No kernel setting is changed.

Run by root, mkbcrypt and the probing process run as nobody; run by any other
user, both run as that user, which is the very threat the guard is for."""
import contextlib
import glob
import json
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import environment

pytestmark = pytest.mark.skipif(bool(os.environ.get("MKBCRYPT_EMULATOR")),
                                reason="runs natively only: it needs the kernel's view of the process, not qemu-user's")

if environment.is_root():
    USER = pwd.getpwnam("nobody")
    AS_USER = ["setpriv", f"--reuid={USER.pw_uid}", f"--regid={USER.pw_gid}", "--clear-groups"]
else:
    USER = pwd.getpwuid(os.geteuid())
    AS_USER = []
PASSWORD = b"held-in-memory-Tr0ub4dor&3"
CORE_PATTERN = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
SUID_DUMPABLE = pathlib.Path("/proc/sys/fs/suid_dumpable").read_text().strip()
PTRACE_SCOPE = environment.ptrace_scope()

# Run as the user: what another of that user's processes can do to mkbcrypt.
PROBE = """
import ctypes, errno, json, os, sys
pid = int(sys.argv[1])
seen = {}
try:
    os.close(os.open(f"/proc/{pid}/mem", os.O_RDONLY))
    seen["open /proc/PID/mem"] = "opened"
except OSError as error:
    seen["open /proc/PID/mem"] = errno.errorcode[error.errno]
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_SEIZE = 0x4206  # attaches without stopping; leaving detaches
seized = libc.ptrace(PTRACE_SEIZE, pid, None, None) == 0
seen["ptrace attach"] = "attached" if seized else errno.errorcode[ctypes.get_errno()]
print(json.dumps(seen))
"""


@pytest.fixture
def folder():
    """A folder the user owns, holding copies of the programs: the test's own temporary folders are root's."""
    if AS_USER and (missing := environment.missing_capabilities(environment.CAP_SETUID, environment.CAP_SETGID)):
        environment.skip_for_environment(f"{' and '.join(missing)} for root to run the programs as nobody")
    path = pathlib.Path(tempfile.mkdtemp(prefix="mkbcrypt-dump-", dir="/tmp"))
    path.chmod(0o755)
    if AS_USER:
        os.chown(path, USER.pw_uid, USER.pw_gid)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def program(folder: pathlib.Path, variable: str) -> str:
    source = os.environ.get(variable)
    assert source and os.access(source, os.X_OK), f"set {variable}"
    copy = folder / pathlib.Path(source).name
    shutil.copy(source, copy)
    copy.chmod(0o755)
    return str(copy)


CORE_LIMIT = resource.getrlimit(resource.RLIMIT_CORE)[1]  # the hard limit: as far as this user may raise it


def unlimited_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (CORE_LIMIT, CORE_LIMIT))


@contextlib.contextmanager
def held(folder: pathlib.Path, binary: str):
    """Runs `binary` PASSWORD as the user, with unlimited core size, in `folder`, held at its getrandom
    call; yields (pid, gate), and on leaving lets it go on and waits for its end."""
    gate = program(folder, "SYSCALL_GATE")
    process = subprocess.Popen([*AS_USER, gate, "getrandom", "hold", binary, PASSWORD], cwd=folder,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=unlimited_cores)
    try:
        first = process.stdout.readline().split()
        assert first[:1] == [b"held"], (first, process.stderr.read())
        yield int(first[1]), process
    finally:
        process.stdin.close()
        process.wait(timeout=60)


def observe(pid: int) -> dict:
    """Who owns the process's /proc files, and what another process of its user can do to it.
    (The folder /proc/PID itself keeps the process's user, so that ps can show it.)"""
    owners = {pwd.getpwuid(entry.stat(follow_symlinks=False).st_uid).pw_name
              for entry in os.scandir(f"/proc/{pid}") if not entry.is_dir(follow_symlinks=False)}
    seen = {"owners of the files in /proc/PID": sorted(owners)}
    probe = subprocess.run([*AS_USER, sys.executable, "-c", PROBE, str(pid)], capture_output=True,
                           text=True, timeout=30, check=True)
    return seen | json.loads(probe.stdout)


def core_files(folder: pathlib.Path) -> list:
    """The files where a plain-file core_pattern writes the core of a process working in `folder`:
    its %-specifiers, and the .PID that core_uses_pid may add, taken as wildcards."""
    pattern = re.sub(r"%.", "*", CORE_PATTERN) + "*"
    return sorted(glob.glob(pattern if pattern.startswith("/") else str(folder / pattern)))


CONTROL = "MKBCRYPT_STAY_DUMPABLE"


@pytest.mark.parametrize("variable, expected", [
    ("MKBCRYPT", {"owners of the files in /proc/PID": ["root"],
                  "open /proc/PID/mem": "EACCES", "ptrace attach": "EPERM"}),
    (CONTROL, {"owners of the files in /proc/PID": [USER.pw_name],
               "open /proc/PID/mem": "opened", "ptrace attach": "attached"}),
], ids=["mkbcrypt", "control-without-prctl"])
def test_other_processes_of_the_user_cannot_read_its_memory(folder, variable, expected):
    if variable == CONTROL and PTRACE_SCOPE != 0:
        environment.skip_for_environment(f"Yama's ptrace_scope 0 for the control; it is {PTRACE_SCOPE}, which keeps "
                                         "other processes of the user out anyway")
    with held(folder, program(folder, variable)) as (pid, _):
        seen = observe(pid)
    print(variable, seen)
    assert seen == expected


@pytest.mark.skipif(CORE_PATTERN.startswith("|"),
                    reason=f"{environment.NEEDS}a core_pattern that writes files; this one pipes cores to a handler "
                           f"({CORE_PATTERN.split()[0][1:]}), which decides for itself what to keep")
@pytest.mark.skipif(SUID_DUMPABLE == "2",
                    reason=f"{environment.NEEDS}fs.suid_dumpable 0 or 1; it is 2, which dumps even processes that "
                           "are not dumpable, into files only root can read")
@pytest.mark.skipif(CORE_LIMIT != resource.RLIM_INFINITY and CORE_LIMIT < 64 << 20,
                    reason=f"{environment.NEEDS}a hard core size limit of 64 MiB or more, not {CORE_LIMIT} bytes")
@pytest.mark.parametrize("variable, dumped", [("MKBCRYPT", False), (CONTROL, True)],
                         ids=["mkbcrypt", "control-without-prctl"])
def test_sigquit_leaves_no_core_file(folder, variable, dumped):
    before = core_files(folder)
    with held(folder, program(folder, variable)) as (pid, gate):
        os.kill(pid, signal.SIGQUIT)  # as Ctrl-\ would
    ending = gate.stdout.read().decode().strip()
    cores = [path for path in core_files(folder) if path not in before]
    print(variable, ending, cores)
    if dumped:
        assert (ending, len(cores)) == ("killed by signal 3, core dumped", 1)
        assert PASSWORD in pathlib.Path(cores[0]).read_bytes()  # what the guard keeps off the disk
    else:
        assert (ending, cores) == ("killed by signal 3, no core", [])
