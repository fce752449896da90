# SPDX-License-Identifier: MIT
"""mkbcrypt in hostile surroundings: whatever fails, the status tells, nothing
half-done reaches standard output, and the password is never written anywhere."""
import errno

import bcrypt
import pytest

import messages
from conftest import close_fds, run

SECRET = b"Tr0ub4dor&3-secret"
MAX_ARGUMENT = 128 * 1024 - 1  # the kernel's limit for one argument, less its zero byte


@pytest.mark.parametrize("error", [errno.ENOSYS, errno.EFAULT, errno.EINVAL, errno.ENOMEM], ids=errno.errorcode.get)
def test_random_source_failure_with_standard_error_closed_still_sets_status(mkbcrypt, syscall_gate, error):
    result = run([syscall_gate, "getrandom", str(error), *mkbcrypt, SECRET], stderr=None, preexec_fn=close_fds(2))
    assert (result.returncode, result.stdout) == (2, b"")


def test_full_output_with_standard_error_closed_still_sets_status(mkbcrypt):
    with open("/dev/full", "wb") as full:
        result = run([*mkbcrypt, SECRET], stdout=full, stderr=None, preexec_fn=close_fds(2))
    assert result.returncode == 2


def test_both_output_streams_closed_still_sets_status(mkbcrypt):
    result = run([*mkbcrypt, SECRET], stdout=None, stderr=None, preexec_fn=close_fds(1, 2))
    assert result.returncode == 2


def test_largest_possible_argument_is_refused(mkbcrypt):
    password = (SECRET * (MAX_ARGUMENT // len(SECRET) + 1))[:MAX_ARGUMENT]
    result = run([*mkbcrypt, password])
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == messages.TOO_LONG


@pytest.mark.parametrize("environment", [
    {"LC_ALL": "tr_TR.UTF-8", "LANG": "de_DE.ISO-8859-1", "LANGUAGE": "fr"},
    {"LC_ALL": "no such locale \xff", "LC_CTYPE": "/etc/passwd", "TZ": ":/dev/full"},
    {"MALLOC_CHECK_": "3", "MALLOC_PERTURB_": "165", "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0"},
    {},
], ids=["locales", "odd-values", "malloc-tunables", "empty"])
def test_environment_changes_nothing(mkbcrypt, environment):
    result = run([*mkbcrypt, "p\u00e4ss".encode()], env=environment)
    assert (result.returncode, result.stderr) == (0, b"")
    assert bcrypt.checkpw("p\u00e4ss".encode(), result.stdout)
    with open("/dev/full", "wb") as full:
        failed = run([*mkbcrypt, SECRET], env=environment, stdout=full)
    assert failed.stderr == messages.NO_SPACE


def failing_runs(mkbcrypt, syscall_gate):
    """Each way a run can fail, as (name, completed process); standard output is captured where it is writable."""
    long_secret = SECRET * 5
    yield "too long", run([*mkbcrypt, long_secret])
    yield "no random", run([syscall_gate, "getrandom", str(errno.EIO), *mkbcrypt, SECRET])
    with open("/dev/full", "wb") as full:
        yield "disk full", run([*mkbcrypt, SECRET], stdout=full)
    yield "stdout closed", run([*mkbcrypt, SECRET], stdout=None, preexec_fn=close_fds(1))


def test_password_never_appears_in_what_a_failure_writes(mkbcrypt, syscall_gate):
    for name, result in failing_runs(mkbcrypt, syscall_gate):
        assert result.returncode == 2, name
        written = (result.stdout or b"") + result.stderr
        assert written.startswith(b"mkbcrypt: ") and written.count(b"\n") == 1, name
        for fragment in (SECRET, SECRET[:6], SECRET[-6:]):
            assert fragment not in written, name
