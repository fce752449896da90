# SPDX-License-Identifier: MIT
"""No copy of the password outlives its use: mkbcrypt is stopped under gdb at
exit_group, its memory dumped with gcore, and every mapping of the process is
searched for the password's bytes and for the bcrypt key as the hasher holds
it, 32-bit words in the machine's byte order. A negative control plants both
in the stopped process and shows that the search finds them."""
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import bcrypt
import pytest

import environment
from built import built_program

PT_LOAD = 1
WINDOW = 8  # bytes; a copy of two key words, or of eight password bytes, counts as a copy

PASSWORDS = {
    "short": b"Tr0ub4dor&3",
    "72-bytes": hashlib.shake_256(b"mkbcrypt memory scan").digest(72).replace(b"\0", b"\x01"),
    "high-bytes": b"p\xe4ss \xff\xfe\x80 w\xf6rd \xc3\xa9",
}


@pytest.fixture(scope="module")
def mkbcrypt() -> str:
    return str(built_program())


@pytest.fixture(scope="module")
def launcher() -> list:
    return environment.debugger_launcher()


def key_words_in_memory(password: bytes) -> bytes:
    """The bcrypt key (the password and its zero byte, repeated to 72 bytes) as 18 big-endian words,
    laid out as the hasher stores them: each word in the machine's own byte order."""
    key = password + b"\0" if len(password) < 72 else password
    cyclic = (key * (72 // len(key) + 1))[:72]
    words = struct.unpack(">18I", cyclic)
    return struct.pack(f"{'<' if sys.byteorder == 'little' else '>'}18I", *words)


def needles(password: bytes) -> dict:
    """Every WINDOW-byte piece of the password, and every two consecutive words of the key."""
    plain = {password[i:i + WINDOW] for i in range(max(1, len(password) - WINDOW + 1))}
    words = key_words_in_memory(password)
    key = {words[i:i + WINDOW] for i in range(0, len(words) - WINDOW + 1, 4)}
    return {"plain": plain, "key words": key}


def loaded_segments(core: pathlib.Path) -> bytes:
    """The contents of every PT_LOAD segment of an ELF core, 32- or 64-bit: all of the process's memory that
    was dumped. The note segment is left out: it records the command line that gdb was given."""
    data = core.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] in (1, 2), "expected an ELF core"
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # ELFCLASS64: Elf64_Ehdr and Elf64_Phdr
        phoff, = struct.unpack_from(order + "Q", data, 0x20)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
        header, offset_at, size_at = order + "IIQQQQ", 2, 5
    else:  # ELFCLASS32: p_type, p_offset, p_vaddr, p_paddr, p_filesz
        phoff, = struct.unpack_from(order + "I", data, 0x1C)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
        header, offset_at, size_at = order + "IIIII", 1, 4
    memory = []
    for index in range(phnum):
        fields = struct.unpack_from(header, data, phoff + index * phentsize)
        if fields[0] == PT_LOAD:
            memory.append(data[fields[offset_at]:fields[offset_at] + fields[size_at]])
    return b"\0".join(memory)


def dump_at_exit(launcher: list, mkbcrypt: str, password: bytes, folder: pathlib.Path, plant: bytes = b"") -> bytes:
    """Runs mkbcrypt under gdb (through `launcher`), stops it at exit_group, optionally writes `plant` onto
    its stack, and returns its dumped memory."""
    core = folder / "core"
    planting = []
    if plant:
        planting = ["-ex", "python sp = int(gdb.parse_and_eval('$sp'));"
                           f" gdb.selected_inferior().write_memory(sp - 1024, bytes.fromhex('{plant.hex()}'))"]
    result = subprocess.run(
        ["gdb", "-nx", "-batch", "-ex", "catch syscall exit_group",
         "-ex", "run", *planting, "-ex", f"gcore {core}", "-ex", "kill", "--args", *launcher, mkbcrypt, password],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False, env={"PATH": os.environ["PATH"]})
    assert core.is_file(), result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    hashed = next(word for word in result.stdout.split() if word.startswith(b"$2a$10$"))
    assert bcrypt.checkpw(password, hashed[:60])  # the run got as far as hashing and writing
    return loaded_segments(core)


def copies(memory: bytes, password: bytes) -> dict:
    return {kind: sorted(n.hex() for n in found if n in memory) for kind, found in needles(password).items()}


@pytest.mark.parametrize("name", PASSWORDS)
def test_no_copy_of_the_password_or_key_remains_at_exit(launcher, mkbcrypt, tmp_path, name):
    password = PASSWORDS[name]
    memory = dump_at_exit(launcher, mkbcrypt, password, tmp_path)
    assert len(memory) > 100_000  # the whole process, not a stub
    assert copies(memory, password) == {"plain": [], "key words": []}


@pytest.mark.parametrize("padding", range(0, 32, 2))
def test_no_copy_remains_whatever_the_length_of_the_program_path(launcher, mkbcrypt, tmp_path, padding):
    # Where stray copies land depends on the layout of the stack, which the
    # length of argv[0] shifts: the C library reads past its end, into the
    # password, in blocks of 32 bytes.
    program = tmp_path / ("p" * (padding + 1)) / "mkbcrypt"
    program.parent.mkdir()
    shutil.copy(mkbcrypt, program)
    password = PASSWORDS["high-bytes"]
    assert copies(dump_at_exit(launcher, str(program), password, tmp_path), password) == {"plain": [], "key words": []}


def test_negative_control_finds_a_planted_copy(launcher, mkbcrypt, tmp_path):
    password = PASSWORDS["short"]
    planted = password + b"\0" * 16 + key_words_in_memory(password)
    found = copies(dump_at_exit(launcher, mkbcrypt, password, tmp_path, plant=planted), password)
    assert found["plain"] and found["key words"]
