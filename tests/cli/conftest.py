# SPDX-License-Identifier: MIT
import errno
import os
import subprocess

import pytest

import build_facts
from built import EMULATOR, built_command

# Tests that need the kernel's own view of the process: /proc shows qemu's
# argument vector and system calls, not the target's.
native_only = pytest.mark.skipif(bool(EMULATOR), reason="runs natively only: under qemu-user, /proc shows the emulator")
# And a /proc to read it in, which a build root such as autopkgtest's chroot may not mount.
needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/stat"),
                                reason="needs /proc mounted, to read the process's state and command line")


# The C library that the build links; its strerror gives the reason after "mkbcrypt: ...: ".
C_LIBRARY = build_facts.of_the_program()["c_library"]
# musl's wording where it differs from glibc's, which Python's os.strerror gives.
MUSL_MESSAGES = {errno.EIO: "I/O error", errno.ENOMEM: "Out of memory", errno.EDQUOT: "Quota exceeded"}


def strerror(number: int) -> str:
    """The system error's text as the build's C library words it."""
    return MUSL_MESSAGES.get(number, os.strerror(number)) if C_LIBRARY == "musl" else os.strerror(number)


@pytest.fixture(scope="session")
def mkbcrypt() -> list:
    """The command line that starts the built mkbcrypt: its path, after the emulator in a cross build."""
    return built_command()


def native_helper(variable: str, why_native: str) -> str:
    """The built test helper that `variable` names; skipped under qemu-user, for `why_native`."""
    if EMULATOR:
        pytest.skip(f"runs natively only: {why_native}")
    path = os.environ.get(variable)
    assert path and os.access(path, os.X_OK), f"set {variable} to the built helper"
    return path


@pytest.fixture(scope="session")
def syscall_gate() -> str:
    """The helper that makes one system call fail: syscall_gate SYSCALL ERRNO PROGRAM [ARG...]."""
    return native_helper("SYSCALL_GATE", "the seccomp filter would act on qemu's system calls, not the target's")


@pytest.fixture(scope="session")
def short_writes() -> str:
    """The helper whose tracer cuts each write to standard output short: short_writes MOST PROGRAM [ARG...]."""
    if not EMULATOR and not os.environ.get("SHORT_WRITES"):
        pytest.skip("the tracer that cuts writes short reads the registers of x86-64 and i386 alone")
    return native_helper("SHORT_WRITES", "the tracer would see qemu's system calls, not the target's")


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    """Runs a command with arguments as raw bytes and captures both streams."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, timeout=30, check=False, **kwargs)


def close_fds(*fds):
    """A preexec_fn that closes the given descriptors in the child, as a caller with closed streams would."""
    return lambda: [os.close(fd) for fd in fds]
