# SPDX-License-Identifier: MIT
"""Runs mkbcrypt, and mkpasswd beside it, under resource limits and injected
faults, and judges each run by mkbcrypt's promise to a script: status 0 with
exactly the 60-byte hash on standard output, or a non-zero status (or a
signal) with nothing there."""
import ctypes
import dataclasses
import os
import pathlib
import resource
import shutil
import signal
import subprocess
from typing import Optional

import bcrypt
import pytest

import environment
from built import built_program

PASSWORD = b"all-or-nothing"
ADDR_NO_RANDOMIZE = 0x0040000  # linux/personality.h
libc = ctypes.CDLL(None, use_errno=True)


@dataclasses.dataclass
class Run:
    status: Optional[int]  # None: the program never started (its exec failed)
    stdout: bytes
    stderr: bytes


@pytest.fixture(scope="session")
def program_folder(tmp_path_factory) -> pathlib.Path:
    """Where the programs under test are copied, each to a name as long as mkbcrypt's, so that all start with
    stacks laid out alike (the kernel puts the program's path on the stack twice)."""
    return tmp_path_factory.mktemp("programs")


def copy_program(folder: pathlib.Path, name: str, path: str) -> str:
    assert len(name) == len("mkbcrypt"), name
    shutil.copy(path, folder / name)
    return str(folder / name)


@pytest.fixture(scope="session")
def programs(program_folder) -> dict:
    """mkbcrypt and mkpasswd, with their arguments."""
    mkpasswd = shutil.which("mkpasswd")
    assert mkpasswd, "mkpasswd (Debian's whois package) is the peer of these tests"
    return {"mkbcrypt": [copy_program(program_folder, "mkbcrypt", str(built_program())), PASSWORD],
            "mkpasswd": [copy_program(program_folder, "mkpasswd", mkpasswd), "-m", mkpasswd_bcrypt_a(), "-R", "10",
                         PASSWORD]}


@pytest.fixture(scope="session")
def do_nothing(program_folder) -> list:
    """The program that does nothing, built as mkbcrypt is (tests/helpers/do_nothing.cpp), given mkbcrypt's
    arguments: what the C library's start-up alone needs."""
    path = os.environ.get("DO_NOTHING")
    assert path, "set DO_NOTHING to the build's do_nothing (CTest does)"
    return [copy_program(program_folder, "baseline", path), PASSWORD]


@pytest.fixture(scope="session")
def strace() -> str:
    path = shutil.which("strace")
    assert path, "strace (Debian's strace package) injects the faults"
    if subprocess.run([path, "-qq", "-o", "/dev/null", "true"], capture_output=True, check=False).returncode != 0:
        environment.skip_for_environment("a tracer of its own child (strace), which this machine forbids")
    return path


def mkpasswd_bcrypt_a() -> str:
    """mkpasswd's name for bcrypt with the $2a$ prefix: bcrypt-a, bcrypt_a from whois 5.6.6 on."""
    listed = subprocess.run(["mkpasswd", "-m", "help"], capture_output=True, text=True, check=False).stdout.split()
    return next(name for name in ("bcrypt-a", "bcrypt_a") if name in listed)


@pytest.fixture(scope="session")
def fixed_layout() -> bool:
    """Whether address randomisation can be turned off for a child (personality(2)), so that its memory
    is laid out alike in every run. Some container profiles refuse it."""
    child = subprocess.run(["true"], preexec_fn=lambda: _no_randomisation(strict=True), check=False)
    if child.returncode != 0:
        environment.skip_for_environment("address randomisation turned off for a child (personality), "
                                         "which this container refuses")
    return True


def _no_randomisation(strict: bool = False) -> None:
    if libc.personality(ADDR_NO_RANDOMIZE) == -1 and strict:
        os._exit(1)


def run_limited(argv: list, limits: dict, *, output: Optional[pathlib.Path] = None, env: Optional[dict] = None,
                fixed: bool = False, prefix: tuple = ()) -> Run:
    """Runs `prefix + argv` with each resource limit in `limits` (soft and hard) set in the child, with an
    empty environment unless `env` is given, standard output to a pipe or to the file `output`, and
    optionally with address randomisation off."""
    def set_up():
        if fixed:
            _no_randomisation()
        for kind, value in limits.items():
            resource.setrlimit(kind, (value, value))

    sink = open(output, "wb") if output else subprocess.PIPE  # pylint: disable=consider-using-with
    try:
        completed = subprocess.run([*prefix, *argv], stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.PIPE,
                                   env=env or {}, preexec_fn=set_up, timeout=60, check=False)
    except OSError as error:  # the exec itself failed, for one under a small address-space limit
        return Run(None, b"", str(error).encode())
    finally:
        if output:
            sink.close()
    stdout = output.read_bytes() if output else completed.stdout
    return Run(completed.returncode, stdout, completed.stderr)


def ending(run: Run) -> str:
    """How a run that did not hash ended: "not started", "killed by SIGNAME" or "status N"."""
    if run.status is None:
        return "not started"
    if run.status < 0:
        return f"killed by {signal.Signals(-run.status).name}"
    return f"status {run.status}"


def judge(run: Run, password: bytes = PASSWORD) -> str:
    """mkbcrypt's promise, asserted: the run's class is "hash" or its ending, and only "hash" wrote
    anything to standard output."""
    if run.status == 0:
        assert len(run.stdout) == 60 and bcrypt.checkpw(password, run.stdout), run
        return "hash"
    assert run.stdout == b"", f"a failed run wrote to standard output: {run}"
    if run.status == 2:
        lines = run.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith(b"mkbcrypt: "), run
    return ending(run)


def describe_peer(run: Run) -> str:
    """What mkpasswd did, in the same words, without holding it to mkbcrypt's promise."""
    hashed = run.stdout.rstrip(b"\n")
    if run.status == 0 and hashed and bcrypt.checkpw(PASSWORD, hashed):
        return "hash"
    return ending(run) + (f", {len(run.stdout)} bytes written" if run.stdout else "")
