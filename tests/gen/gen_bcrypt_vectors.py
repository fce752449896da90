#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes bcrypt known answers computed by Debian's python3-bcrypt.

Each line: password (hex), cost, salt (hex), the 60-character hash that the
oracle gives for that password, cost and salt with version 2a. Salts are fixed
(derived from the case number) so that the file is reproducible.

Usage: gen_bcrypt_vectors.py OUTPUT        write the vectors
       gen_bcrypt_vectors.py --check FILE  exit 1 unless FILE is what the oracle gives
with scripts/generate/ on PYTHONPATH, for the generators' shared command line.
"""
import base64
import hashlib
import sys

import bcrypt  # Debian: python3-bcrypt

import generated_file  # scripts/generate/: the generators' shared command line

STANDARD = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
BCRYPT = b"./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

CASES = [
    # (password, cost)
    (b"", 4),
    (b"", 10),
    (b"a", 4),
    (b"U*U", 5),
    (b"abcd", 4),  # key of 5 bytes: words straddle the wrap
    (b"correct horse battery staple", 6),
    (b"p\xc3\xa4ssw\xc3\xb6rd", 4),  # UTF-8
    (b"\xff\xff\xa3", 4),
    (b"\xa3", 4),
    (b"\x80", 5),
    (b"\xff" * 8, 4),
    (bytes(range(0x80, 0xc7)), 4),  # 71 bytes, all of 0x80 and above
    (b"x" * 71, 4),
    (b"y" * 72, 4),
    (bytes(range(0x80, 0xc8)), 6),  # 72 bytes
    (bytes(range(1, 73)), 5),
    (b"\xe2\x82\xac" * 24, 4),  # 72 bytes of three-byte characters
    (b"-h", 4),
]


def radix64(data: bytes) -> bytes:
    return base64.b64encode(data).rstrip(b"=").translate(bytes.maketrans(STANDARD, BCRYPT))


def render() -> str:
    lines = []
    for number, (password, cost) in enumerate(CASES):
        salt = hashlib.sha256(b"mkbcrypt vector salt %d" % number).digest()[:16]
        setting = b"$2a$%02d$" % cost + radix64(salt)
        hashed = bcrypt.hashpw(password, setting).decode("ascii")
        assert hashed.startswith(setting.decode("ascii")) and len(hashed) == 60
        lines.append(f"{password.hex() or '-'} {cost} {salt.hex()} {hashed}\n")
    return "".join(lines)


if __name__ == "__main__":
    sys.exit(generated_file.main(render, "python3-bcrypt"))
