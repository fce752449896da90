# SPDX-License-Identifier: MIT
import errno
import os
import shlex
import subprocess

import pytest

# A cross build's mkbcrypt runs through qemu-user, named here as a command line.
EMULATOR = shlex.split(os.environ.get("MKBCRYPT_EMULATOR", ""))

# Tests that need the kernel's own view of the process: /proc shows qemu's
# argument vector and system calls, not the target's.
native_only = pytest.mark.skipif(bool(EMULATOR), reason="runs natively only: under qemu-user, /proc shows the emulator")


# The C library that the build links; its strerror gives the reason after "mkbcrypt: ...: ".
C_LIBRARY = os.environ.get("MKBCRYPT_C_LIBRARY", "glibc")
# musl's wording where it differs from glibc's, which Python's os.strerror gives.
MUSL_MESSAGES = {errno.EIO: "I/O error", errno.ENOMEM: "Out of memory", errno.EDQUOT: "Quota exceeded"}


def strerror(number: int) -> str:
    """The system error's text as the build's C library words it."""
    return MUSL_MESSAGES.get(number, os.strerror(number)) if C_LIBRARY == "musl" else os.strerror(number)


@pytest.fixture(scope="session")
def mkbcrypt() -> list:
    """The command line that starts the built mkbcrypt: its path, after the emulator in a cross build."""
    path = os.environ.get("MKBCRYPT")
    assert path and os.access(path, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    return [*EMULATOR, path]


@pytest.fixture(scope="session")
def syscall_gate() -> str:
    """The helper that makes one system call fail: syscall_gate SYSCALL ERRNO PROGRAM [ARG...]."""
    if EMULATOR:
        # Its seccomp filter would act on qemu's system calls, not the target's.
        pytest.skip("the seccomp fault injection runs natively only")
    path = os.environ.get("SYSCALL_GATE")
    assert path and os.access(path, os.X_OK), "set SYSCALL_GATE to the built helper"
    return path


@pytest.fixture(scope="session")
def short_writes() -> str:
    """The helper whose tracer cuts each write to standard output short: short_writes MOST PROGRAM [ARG...]."""
    if EMULATOR:
        pytest.skip("cutting writes short runs natively only: the tracer would see qemu's calls")
    path = os.environ.get("SHORT_WRITES")
    assert path and os.access(path, os.X_OK), "set SHORT_WRITES to the built helper"
    return path


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    """Runs a command with arguments as raw bytes and captures both streams."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=30, check=False, **kwargs)


def close_fds(*fds):
    """A preexec_fn that closes the given descriptors in the child, as a caller with closed streams would."""
    return lambda: [os.close(fd) for fd in fds]
