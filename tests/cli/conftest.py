import os
import subprocess

import pytest


@pytest.fixture(scope="session")
def mkbcrypt() -> str:
    path = os.environ.get("MKBCRYPT")
    assert path and os.access(path, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    return path


@pytest.fixture(scope="session")
def deny_getrandom() -> str:
    path = os.environ.get("DENY_GETRANDOM")
    assert path and os.access(path, os.X_OK), "set DENY_GETRANDOM to the built helper"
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
