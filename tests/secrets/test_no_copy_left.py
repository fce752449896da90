# SPDX-License-Identifier: MIT
"""No copy of the password outlives its use: mkbcrypt is stopped under gdb at
exit_group, its memory and registers dumped with gcore, and every mapping of
the process and every register note of the core are searched for the
password's bytes and for the bcrypt key as the hasher holds it, 32-bit words
in the machine's byte order. Negative controls plant both in the stopped
process's stack, and the password in a vector register, and show that the
search finds them."""
import hashlib
import os
import pathlib
import platform
import shutil
import struct
import subprocess
import sys

import bcrypt
import pytest

import environment
from built import built_program

PT_LOAD = 1
PT_NOTE = 4
NT_PRPSINFO = 3  # gdb writes its own copy of the command line there
NT_X86_XSTATE = 0x202
WINDOW = 8  # bytes; a copy of two key words, or of eight password bytes, counts as a copy

PASSWORDS = {
    "short": b"Tr0ub4dor&3",
    "20-bytes": b"pW7xK2mQ9vL4nR8sT1aB",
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


def searched_contents(core: pathlib.Path) -> dict:
    """What an ELF core (32- or 64-bit) holds of the process: the contents of every PT_LOAD segment, all of
    its memory that was dumped; and the descriptor of every note (the registers, general and vector, the
    signal, the auxiliary vector, the mapped files) by its type, but NT_PRPSINFO's, which records the command
    line that gdb was given."""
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
    memory, notes = [], {}
    for index in range(phnum):
        fields = struct.unpack_from(header, data, phoff + index * phentsize)
        segment = data[fields[offset_at]:fields[offset_at] + fields[size_at]]
        if fields[0] == PT_LOAD:
            memory.append(segment)
        elif fields[0] == PT_NOTE:
            at = 0
            while at + 12 <= len(segment):  # namesz, descsz, type; name and descriptor padded to 4 bytes
                name_size, descriptor_size, kind = struct.unpack_from(order + "III", segment, at)
                descriptor_at = at + 12 + (name_size + 3) // 4 * 4
                if kind != NT_PRPSINFO:
                    notes.setdefault(kind, []).append(segment[descriptor_at:descriptor_at + descriptor_size])
                at = descriptor_at + (descriptor_size + 3) // 4 * 4
    return {"memory": b"\0".join(memory), "notes": notes}


def vector_register_to_plant() -> str:
    """The last vector register of this machine's, as gdb names it, for the control to plant the password in."""
    return {"x86_64": "$xmm15", "i386": "$xmm7", "i686": "$xmm7"}.get(platform.machine(), "")


def dump_at_exit(launcher: list, mkbcrypt: str, password: bytes, folder: pathlib.Path, plant: bytes = b"",
                 plant_in_register: bytes = b"") -> dict:
    """Runs mkbcrypt under gdb (through `launcher`), stops it at exit_group, optionally writes `plant` onto
    its stack and the first 16 bytes of `plant_in_register` into a vector register, and returns what its core
    holds (searched_contents)."""
    core = folder / "core"
    planting = []
    if plant:
        planting = ["-ex", "python sp = int(gdb.parse_and_eval('$sp'));"
                           f" gdb.selected_inferior().write_memory(sp - 1024, bytes.fromhex('{plant.hex()}'))"]
    if plant_in_register:
        low, high = struct.unpack("<QQ", plant_in_register[:16].ljust(16, b"\0"))
        register = vector_register_to_plant()
        planting += ["-ex", f"set var {register}.v2_int64[0] = {low:#x}",
                     "-ex", f"set var {register}.v2_int64[1] = {high:#x}"]
    result = subprocess.run(
        ["gdb", "-nx", "-batch", "-ex", "catch syscall exit_group",
         "-ex", "run", *planting, "-ex", f"gcore {core}", "-ex", "kill", "--args", *launcher, mkbcrypt, password],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False, env={"PATH": os.environ["PATH"]})
    assert core.is_file(), result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    hashed = next(word for word in result.stdout.split() if word.startswith(b"$2a$10$"))
    assert bcrypt.checkpw(password, hashed[:60])  # the run got as far as hashing and writing
    return searched_contents(core)


def copies(dumped: dict, password: bytes) -> dict:
    """Each kind of copy found, by where it was found."""
    places = {"memory": dumped["memory"]}
    places.update({f"note {kind:#x}": b"\0".join(descriptors) for kind, descriptors in dumped["notes"].items()})
    found = {}
    for kind, pieces in needles(password).items():
        for place, contents in places.items():
            hits = sorted(n.hex() for n in pieces if n in contents)
            if hits:
                found[f"{kind} in {place}"] = hits
    return found


@pytest.mark.parametrize("name", PASSWORDS)
def test_no_copy_of_the_password_or_key_remains_at_exit(launcher, mkbcrypt, tmp_path, name):
    password = PASSWORDS[name]
    dumped = dump_at_exit(launcher, mkbcrypt, password, tmp_path)
    assert len(dumped["memory"]) > 100_000  # the whole process, not a stub
    assert 1 in dumped["notes"], "no NT_PRSTATUS: the core holds no registers"
    assert copies(dumped, password) == {}


@pytest.mark.parametrize("padding", range(0, 32, 2))
def test_no_copy_remains_whatever_the_length_of_the_program_path(launcher, mkbcrypt, tmp_path, padding):
    # Where stray copies land depends on the layout of the stack, which the
    # length of argv[0] shifts: the C library reads past its end, into the
    # password, in blocks of 32 bytes.
    program = tmp_path / ("p" * (padding + 1)) / "mkbcrypt"
    program.parent.mkdir()
    shutil.copy(mkbcrypt, program)
    password = PASSWORDS["high-bytes"]
    assert copies(dump_at_exit(launcher, str(program), password, tmp_path), password) == {}


def test_negative_control_finds_a_planted_copy(launcher, mkbcrypt, tmp_path):
    password = PASSWORDS["short"]
    planted = password + b"\0" * 16 + key_words_in_memory(password)
    found = copies(dump_at_exit(launcher, mkbcrypt, password, tmp_path, plant=planted), password)
    assert set(found) == {"plain in memory", "key words in memory"}


def test_negative_control_finds_a_copy_left_in_a_vector_register(launcher, mkbcrypt, tmp_path):
    # Only the registers' notes hold it: memory alone would not show it.
    if not vector_register_to_plant():
        pytest.skip(f"the control plants in x86's vector registers; this machine is {platform.machine()}")
    password = PASSWORDS["20-bytes"]
    found = copies(dump_at_exit(launcher, mkbcrypt, password, tmp_path, plant_in_register=password), password)
    assert list(found) and all(place.startswith("plain in note") for place in found), found


def cpu_flags() -> set:
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            return next((set(line.split(":", 1)[1].split()) for line in cpuinfo if line.startswith("flags")), set())
    except OSError:
        return set()


@pytest.mark.parametrize("feature", ["avx2", "avx512f"])
def test_no_copy_remains_in_the_widest_vector_registers(launcher, mkbcrypt, tmp_path, feature):
    # The C library's string routines read argv[0] with the widest registers
    # the CPU has (with AVX-512, its EVEX forms use zmm16-31), past its end
    # into the password; the core must hold those registers, and no copy.
    if feature not in cpu_flags():
        pytest.skip(f"this CPU lacks {feature}: the C library does not use those registers here")
    password = PASSWORDS["20-bytes"]
    dumped = dump_at_exit(launcher, mkbcrypt, password, tmp_path)
    # The XSAVE layout: AVX's upper halves end at 832 bytes, AVX-512's last sixteen registers at 2,688.
    needed = {"avx2": 832, "avx512f": 2688}[feature]
    assert max(map(len, dumped["notes"].get(NT_X86_XSTATE, [b""]))) >= needed, "the core lacks those registers"
    assert copies(dumped, password) == {}
