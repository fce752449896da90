#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes Blowfish ECB known answers computed by Debian's python3-cryptography.

Each line: key (hex), plaintext block (hex), ciphertext block (hex).
Keys run from 4 to 56 bytes (the oracle's range) and include bytes of 0x80
and above. Usage: gen_blowfish_vectors.py OUTPUT | --check FILE, with
scripts/generate/ on PYTHONPATH, for the generators' shared command line.
"""
import hashlib
import sys
import warnings

import generated_file  # scripts/generate/: the generators' shared command line

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:  # Blowfish's home from cryptography 43 on (Debian 13)
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # before, where it is flagged as deprecated (Debian 12's 38)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish


def case_bytes(label: str, size: int) -> bytes:
    return hashlib.shake_128(label.encode()).digest(size)


KEYS = [bytes(8), b"\xff" * 8, bytes(range(0x80, 0x84)), case_bytes("key 5", 5), case_bytes("key 7", 7),
        case_bytes("key 16", 16), case_bytes("key 33", 33), b"\x80" * 56, case_bytes("key 56", 56)]
PLAINTEXTS = [bytes(8), b"\xff" * 8, case_bytes("block", 8)]


def render() -> str:
    lines = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the legacy place warns at each use of Blowfish too
        for key in KEYS:
            for block in PLAINTEXTS:
                encryptor = Cipher(Blowfish(key), modes.ECB()).encryptor()
                cipher = encryptor.update(block) + encryptor.finalize()
                lines.append(f"{key.hex()} {block.hex()} {cipher.hex()}\n")
    return "".join(lines)


if __name__ == "__main__":
    sys.exit(generated_file.main(render, "python3-cryptography"))
