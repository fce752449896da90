# SPDX-License-Identifier: MIT
"""The check that every program the suite builds must pass, whatever its
compiler, flags, C library or architecture: it hashes the password it is
given, and no other. A start-up that lost the argument would print a valid
hash of the empty password (or of garbage) with status 0, which a verifier
accepts for the wrong password; here each hash must verify against its own
password and not against the empty one, nor the empty password's hash
against another.

    python3 scripts/lib/hashes_its_argument.py [EMULATOR...] PROGRAM

runs the check on one program (through qemu-user, say) and prints one line."""
import subprocess
import sys

import bcrypt

PASSWORDS = [
    b"correct horse battery staple",
    b"",
    b"--help",
    b"p\xc3\xa4ss \xff\xfe\x80 w\xc3\xb6rd",
    bytes(range(0x21, 0x21 + 72)),
]


def assert_hash_of(output: bytes, password: bytes) -> None:
    """`output` is a $2a$10$ hash that verifies `password` and not the empty one (nor, for the empty one, x)."""
    assert len(output) == 60 and output.startswith(b"$2a$10$"), (password, output)
    assert bcrypt.checkpw(password, output), f"not the hash of {password!r}: {output!r}"
    other = b"x" if password == b"" else b""
    assert not bcrypt.checkpw(other, output), f"{password!r}'s hash verifies {other!r} too"


def assert_hashes_its_argument(command: list) -> None:
    """Runs `command PASSWORD` for each password of the table and checks what it printed."""
    for password in PASSWORDS:
        result = subprocess.run([*command, password], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                check=False)
        assert (result.returncode, result.stderr) == (0, b""), (password, result)
        assert_hash_of(result.stdout, password)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: hashes_its_argument.py [EMULATOR...] PROGRAM")
    assert_hashes_its_argument(sys.argv[1:])
    print(f"hashes its argument: {' '.join(sys.argv[1:])} ({len(PASSWORDS)} passwords)")
