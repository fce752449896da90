# SPDX-License-Identifier: MIT
"""Interoperability: the built mkbcrypt hashes a table of passwords once, and
every consumer verifies each hash, and refuses it for a wrong password."""
import dataclasses
import os
import subprocess

import pytest

from consumers import CONSUMERS


@dataclasses.dataclass(frozen=True)
class Password:
    name: str
    value: bytes
    # crypt_blowfish's "$2a$" computes another hash for this password (the 0xFF class).
    crypt_blowfish_rejects: bool = False

    def __str__(self) -> str:
        return self.name

    @property
    def is_text(self) -> bool:
        try:
            self.value.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False

    @property
    def wrong(self) -> bytes:
        """A near miss: the last bit of the last byte flipped (still UTF-8 where the password is), or one byte."""
        if not self.value:
            return b"x"
        return self.value[:-1] + bytes([self.value[-1] ^ 1])


PASSWORDS = [
    Password("ascii", b"correct horse battery staple"),
    Password("empty", b""),
    Password("leading-dash", b"--help"),
    Password("colon-and-spaces", b" pass:word with spaces "),
    Password("72-bytes", bytes(range(0x21, 0x21 + 72))),
    Password("utf-8", "p\u00e4ssw\u00f6rd \u20ac \u2713 \u65e5\u672c".encode()),
    Password("utf-8-72-bytes", "\u20ac".encode() * 24),
    Password("bytes-80-to-fe", b"\x80\x81\xa3\xc0\xfe not UTF-8"),
    Password("high-bytes-72", bytes(range(0x80, 0xc8))),
    Password("ff-alone", b"\xff"),
    Password("ff-inside", b"pa\xff\xffss"),
    Password("ff-ff-a3", b"\xff\xff\xa3", crypt_blowfish_rejects=True),
    Password("ff-ff-ff", b"\xff\xff\xff", crypt_blowfish_rejects=True),
]

# (consumer name, password name) -> "accepts" / "rejects" / "skipped", for the closing table.
OUTCOMES = {}


@pytest.fixture(scope="session")
def hashes() -> dict:
    """Each password's hash, made once by the built mkbcrypt."""
    program = os.environ.get("MKBCRYPT")
    assert program and os.access(program, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    made = {}
    for password in PASSWORDS:
        result = subprocess.run([program, password.value], capture_output=True, timeout=30, check=True)
        assert len(result.stdout) == 60 and result.stdout.startswith(b"$2a$10$"), result
        made[password.name] = result.stdout
    return made


@pytest.fixture(scope="session")
def verdicts(hashes):
    """verdicts(consumer) -> {password name: (accepts the password, accepts the wrong password)}.
    Each consumer runs once, on every password it can take, the right one and a wrong one."""
    cache = {}

    def of(consumer):
        if consumer.name not in cache:
            usable = [p for p in PASSWORDS if p.is_text or not consumer.text_only]
            pairs = [(hashes[p.name], value) for p in usable for value in (p.value, p.wrong)]
            answers = consumer.verify(pairs)
            cache[consumer.name] = {p.name: (answers[2 * i], answers[2 * i + 1]) for i, p in enumerate(usable)}
        return cache[consumer.name]
    return of


def pytest_terminal_summary(terminalreporter):
    if not OUTCOMES:
        return
    names = [c.name for c in CONSUMERS]
    terminalreporter.write_sep("=", "compatibility as measured: mkbcrypt hash verified by each consumer")
    terminalreporter.write_line("password          | " + " | ".join(names))
    for password in PASSWORDS:
        cells = [OUTCOMES.get((name, password.name), "-") for name in names]
        terminalreporter.write_line(f"{password.name:17} | " + " | ".join(cells))
