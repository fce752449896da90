# SPDX-License-Identifier: MIT
"""The mkbcrypt command, run as a user would, its hashes checked by python3-bcrypt."""
import errno
import os
import random
import re
import signal
import struct
import subprocess
import time

import bcrypt
import pytest

import environment
import messages
from conftest import close_fds, native_only, needs_proc, run, strerror
from hashes_its_argument import assert_hash_of, assert_hashes_its_argument

HASH_FORM = re.compile(rb"\$2a\$10\$[./A-Za-z0-9]{53}")
TOO_LONG = messages.TOO_LONG


def fill_pipe(writer: int) -> int:
    """Fills a pipe to the brim, leaving its writing end non-blocking; returns the bytes written."""
    os.set_blocking(writer, False)
    filled = 0
    try:
        while True:
            filled += os.write(writer, b"\0" * 4096)
    except BlockingIOError:
        return filled


def drain(reader: int) -> bytes:
    """Reads a pipe until every writer has closed it, then closes it."""
    data = b""
    while chunk := os.read(reader, 65536):
        data += chunk
    os.close(reader)
    return data


def assert_valid_hash(output: bytes, password: bytes) -> None:
    assert HASH_FORM.fullmatch(output), output
    # The salt's last character carries only two bits of the salt.
    assert output[28:29] in (b".", b"O", b"e", b"u")
    assert_hash_of(output, password)


def test_hashes_its_argument_and_no_other(mkbcrypt):
    # The check that every program the test command builds passes.
    assert_hashes_its_argument(mkbcrypt)


def test_no_argument_exits_1_in_silence(mkbcrypt):
    result = run([*mkbcrypt])
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")


@pytest.mark.parametrize("password", [
    b"",
    b"hunter2",
    b"-h",
    b"--help",
    b" leading and trailing space \t\n",
    b"a" * 72,
    "\u20ac".encode() * 24,          # 72 bytes as 24 characters
    b"\xff\xff\xa3",
    b"\xa3",
    b"\xc3\x28 not UTF-8 \x80\xfe",
], ids=repr)
def test_hashes_the_first_argument(mkbcrypt, password):
    result = run([*mkbcrypt, password])
    assert (result.returncode, result.stderr) == (0, b"")
    assert_valid_hash(result.stdout, password)


def test_arguments_after_the_first_are_ignored(mkbcrypt):
    result = run([*mkbcrypt, b"first", b"second", b"--third"])
    assert result.returncode == 0
    assert_valid_hash(result.stdout, b"first")


def test_two_runs_give_different_hashes_of_one_password(mkbcrypt):
    first, second = (run([*mkbcrypt, b"same"]).stdout for _ in range(2))
    assert first != second
    assert bcrypt.checkpw(b"same", first) and bcrypt.checkpw(b"same", second)


def test_random_byte_strings_verify(mkbcrypt):
    generator = random.Random(0x6d6b62)
    for _ in range(12):
        length = generator.randint(0, 72)
        password = bytes(generator.randint(1, 255) for _ in range(length))
        result = run([*mkbcrypt, password])
        assert result.returncode == 0, password
        assert bcrypt.checkpw(password, result.stdout), password


@pytest.mark.parametrize("password", [b"b" * 73, "\u20ac".encode() * 25, b"c" * 4096], ids=len)
def test_overlong_password_is_refused_not_truncated(mkbcrypt, password):
    result = run([*mkbcrypt, password])
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", TOO_LONG)


def test_standard_input_is_not_read(mkbcrypt):
    # An open pipe that never closes: a command that waited on it would hang.
    reader, writer = os.pipe()
    try:
        result = run([*mkbcrypt, b"pw"], stdin=reader)
    finally:
        os.close(reader)
        os.close(writer)
    assert result.returncode == 0
    assert bcrypt.checkpw(b"pw", result.stdout)


def test_full_disk_is_reported(mkbcrypt):
    with open("/dev/full", "wb") as full:
        result = run([*mkbcrypt, b"pw"], stdout=full)
    assert result.returncode == 2
    assert result.stderr == messages.NO_SPACE


def test_closed_standard_output_is_reported(mkbcrypt):
    result = run([*mkbcrypt, b"pw"], stdout=None, preexec_fn=close_fds(1))
    assert result.returncode == 2
    assert result.stderr == messages.line(messages.CANNOT_WRITE, "Bad file descriptor")


def test_non_blocking_output_that_is_full_waits_for_room(mkbcrypt):
    # A standard output inherited in non-blocking mode answers EAGAIN while
    # the pipe is full; the command must wait for room, not give up.
    reader, writer = os.pipe()
    filled = fill_pipe(writer)
    process = subprocess.Popen([*mkbcrypt, b"pw"], stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    time.sleep(0.3)
    output = drain(reader)
    process.wait(timeout=30)
    assert process.returncode == 0, process.stderr.read()
    assert bcrypt.checkpw(b"pw", output[filled:])


@pytest.mark.parametrize("most", [1, 7, 59])
def test_short_writes_are_carried_on_until_the_whole_hash_is_written(mkbcrypt, short_writes, most):
    # The kernel writes at most `most` bytes a call, as a pipe, a socket or a
    # terminal may: the hash must still arrive whole, and the helper says how
    # many writes it cut, so that the short path is known to have been taken.
    result = run([short_writes, str(most), *mkbcrypt, b"pw"])
    if result.returncode == 65:
        environment.skip_for_environment(f"a tracer of its own child (ptrace): {result.stderr.decode().strip()}")
    writes = -(-60 // most)
    assert (result.returncode, result.stderr) == (0, f"short_writes: {writes - 1} writes cut\n".encode())
    assert_valid_hash(result.stdout, b"pw")


def test_gone_reader_ends_the_process_by_sigpipe(mkbcrypt):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        result = run([*mkbcrypt, b"pw"], stdout=writer)
    finally:
        os.close(writer)
    assert result.returncode == -signal.SIGPIPE
    assert result.stderr == b""


# EINTR at every call: a source that a filter interrupts for ever is given up after a few tries, not asked at
# full CPU for ever.
@pytest.mark.parametrize("error", [errno.ENOSYS, errno.EIO, errno.EPERM, errno.EAGAIN, errno.EINTR],
                         ids=errno.errorcode.get)
def test_failing_random_source_is_reported_without_fallback(mkbcrypt, syscall_gate, error):
    result = run([syscall_gate, "getrandom", str(error), *mkbcrypt, b"secret-pw"])
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr == messages.line(messages.NO_RANDOM, strerror(error))


@pytest.mark.parametrize("error", [errno.EINTR, errno.EAGAIN], ids=errno.errorcode.get)
def test_output_that_fails_at_every_try_is_given_up(mkbcrypt, syscall_gate, error):
    # Every write interrupted, or answered "try again", by a filter: the
    # error line cannot be written either, and the status tells, in seconds.
    reader, writer = os.pipe()
    started = time.monotonic()
    result = run([syscall_gate, "write", str(error), *mkbcrypt, b"pw"], stdout=writer)
    os.close(writer)
    assert (result.returncode, drain(reader), result.stderr) == (2, b"", b"")
    assert time.monotonic() - started < 10


def command_line_while_writing(command: list) -> tuple:
    """Starts `command` with its standard output a full pipe, so that it blocks on its one write, after
    hashing; returns its command line as the process list shows it then, its status and its output."""
    reader, writer = os.pipe()
    filled = fill_pipe(writer)
    os.set_blocking(writer, True)
    process = subprocess.Popen(command, stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    try:
        # Until the command sleeps: the write to the full pipe is the one place
        # where it can. (/proc/PID/syscall would name the call, but the kernel
        # shows it only to a tracer allowed in, and mkbcrypt is not dumpable.)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(f"/proc/{process.pid}/stat") as stat:
                if stat.read().rpartition(")")[2].split()[0] == "S":
                    break
        else:
            pytest.fail("mkbcrypt never blocked in its write")
        with open(f"/proc/{process.pid}/cmdline", "rb") as cmdline:
            shown = cmdline.read()
    finally:
        output = drain(reader)
        process.wait(timeout=30)
    return shown, process.returncode, output[filled:]


# The password's length shows in none of them, nor the arguments after it: the
# process list shows the program's name alone.
@native_only
@needs_proc
@pytest.mark.parametrize("arguments", [[b"visible-secret"], [b""], [b"abcde"], [b"x" * 40], [b"y" * 72],
                                       [b"visible-secret", b"more", b""]], ids=lambda a: "+".join(map(str, map(len, a))))
def test_password_leaves_the_process_list_before_hashing_ends(mkbcrypt, arguments):
    shown, status, output = command_line_while_writing([*mkbcrypt, *arguments])
    assert shown == os.fsencode(mkbcrypt[0]) + b"\0"
    assert status == 0
    assert bcrypt.checkpw(arguments[0], output)


def program_interpreter(path: str) -> bytes:
    """The dynamic loader that an ELF program names (PT_INTERP), or b"" for a static one."""
    with open(path, "rb") as program:
        data = program.read()
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        (phoff,), (phentsize, phnum) = struct.unpack_from(order + "Q", data, 0x20), struct.unpack_from(order + "HH", data, 0x36)
        layout, offset_at, size_at = order + "IIQQQQ", 2, 5
    else:
        (phoff,), (phentsize, phnum) = struct.unpack_from(order + "I", data, 0x1C), struct.unpack_from(order + "HH", data, 0x2A)
        layout, offset_at, size_at = order + "IIIII", 1, 4
    for index in range(phnum):
        fields = struct.unpack_from(layout, data, phoff + index * phentsize)
        if fields[0] == 3:  # PT_INTERP
            return data[fields[offset_at]:fields[offset_at] + fields[size_at]].rstrip(b"\0")
    return b""


# A dynamic loader started by hand with --argv0 moves argv's pointers, so that
# the arguments no longer lie one after another; the process list must still
# show the same for every password.
@native_only
@needs_proc
def test_password_length_leaves_no_trace_when_a_dynamic_loader_starts_it(mkbcrypt):
    loader = program_interpreter(mkbcrypt[0])
    if not loader:
        pytest.skip("a static program: no dynamic loader starts it")
    if run([loader, "--argv0", "NAME", *mkbcrypt, b"probe"]).returncode != 0:
        pytest.skip(f"{os.fsdecode(loader)} does not take --argv0")
    shown = set()
    for password in (b"", b"secretpassword12345", b"z" * 72):
        line, status, output = command_line_while_writing([loader, "--argv0", "NAME", *mkbcrypt, password])
        assert status == 0 and bcrypt.checkpw(password, output)
        shown.add(line)
    assert len(shown) == 1, shown
    assert b"secret" not in shown.pop()


@pytest.mark.parametrize("error", [errno.EPERM, errno.EINVAL, errno.ENOSYS], ids=errno.errorcode.get)
def test_refused_protection_from_dumps_and_tracing_still_hashes(mkbcrypt, syscall_gate, error):
    # Making the process non-dumpable is a second line of defence: where the
    # kernel refuses it, the user still gets the hash.
    result = run([syscall_gate, "prctl", str(error), *mkbcrypt, b"pw"])
    assert (result.returncode, result.stderr) == (0, b"")
    assert_valid_hash(result.stdout, b"pw")
