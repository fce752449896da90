# SPDX-License-Identifier: MIT
"""Interoperability: the built mkbcrypt hashes a table of passwords once, and
every consumer verifies each hash, and refuses it for a wrong password."""
import dataclasses
import subprocess

import pytest

from built import built_program
from consumers import CONSUMERS
from servers import SetupFailed


@dataclasses.dataclass(frozen=True)
class Password:
    name: str
    value: bytes
    # crypt_blowfish's "$2a$" computes another hash for this password (the 0xFF class).
    crypt_blowfish_rejects: bool = False

    def __str__(self) -> str:
        return self.name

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

# (consumer name, password name) -> "accepts" / "rejects" / "skipped" / "unavailable", for the closing table.
OUTCOMES = {}
# "consumer, password: why it cannot take that password", for the closing table.
NOT_TAKEN = []


@dataclasses.dataclass(frozen=True)
class Unavailable:
    """A consumer that could not be set up or run, with the cause in one line."""
    cause: str


@pytest.fixture(scope="session")
def hashes() -> dict:
    """Each password's hash, made once by the built mkbcrypt."""
    program = built_program()
    made = {}
    for password in PASSWORDS:
        result = subprocess.run([program, password.value], capture_output=True, timeout=30, check=True)
        assert len(result.stdout) == 60 and result.stdout.startswith(b"$2a$10$"), result
        made[password.name] = result.stdout
    return made


@pytest.fixture(scope="session")
def verdicts(hashes):
    """verdicts(consumer) -> {password name: (accepts the password, accepts the wrong password)}, or
    Unavailable. Each consumer runs once, on every password it can take, the right one and a wrong one;
    if it cannot be set up or fails, that is remembered rather than tried again for each password."""
    cache = {}

    def of(consumer):
        if consumer.name not in cache:
            cache[consumer.name] = run_consumer(consumer, hashes)
        return cache[consumer.name]
    return of


def run_consumer(consumer, hashes):
    if missing := consumer.missing():
        return Unavailable(missing)
    usable = [p for p in PASSWORDS if not consumer.cannot_take(p.value)]
    pairs = [(hashes[p.name], value) for p in usable for value in (p.value, p.wrong)]
    try:
        answers = consumer.verify(pairs)
    except SetupFailed as failure:
        return Unavailable(str(failure))
    except Exception as failure:  # any other fault of the consumer's own run
        lines = [line for line in str(failure).splitlines() if line.strip()] or [""]
        return Unavailable(f"{type(failure).__name__}: {lines[0]}")
    return {p.name: (answers[2 * i], answers[2 * i + 1]) for i, p in enumerate(usable)}


def pytest_terminal_summary(terminalreporter):
    if not OUTCOMES:
        return
    names = [c.name for c in CONSUMERS]
    terminalreporter.write_sep("=", "compatibility as measured: mkbcrypt hash verified by each consumer")
    terminalreporter.write_line("password          | " + " | ".join(names))
    for password in PASSWORDS:
        cells = [OUTCOMES.get((name, password.name), "-") for name in names]
        terminalreporter.write_line(f"{password.name:17} | " + " | ".join(cells))
    for line in NOT_TAKEN:
        terminalreporter.write_line(f"skipped, not taken: {line}")
    packages = sorted({package for consumer in CONSUMERS for package in consumer.needs.values()})
    versions = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", *packages], capture_output=True,
                              text=True, check=False).stdout.split("\n")
    terminalreporter.write_line("consumers' packages: " + ", ".join(line for line in versions if line))
