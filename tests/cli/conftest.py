# SPDX-License-Identifier: MIT
import os
import shlex
import subprocess

import pytest

# A cross build's mkbcrypt runs through qemu-user, named here as a command line.
EMULATOR = shlex.split(os.environ.get("MKBCRYPT_EMULATOR", ""))

# Tests that need the kernel's own view of the process: /proc shows qemu's
# argument vector and system calls, not the target's.
native_only = pytest.mark.skipif(bool(EMULATOR), reason="runs natively only: under qemu-user, /proc shows the emulator")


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


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    """Runs a command with arguments as raw bytes and captures both streams."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=30, check=False, **kwargs)


def close_fds(*fds):
    """A preexec_fn that closes the given descriptors in the child, as a caller with closed streams would."""
    return lambda: [os.close(fd) for fd in fds]
