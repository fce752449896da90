# SPDX-License-Identifier: MIT
"""The hardening is in what is built: stack protector, branch-target marks,
stack-clash probes, a non-executable stack and RELRO in the program of every
architecture and link mode; Debian's hardening-check on a dynamic build; and
a build with MKBCRYPT_HARDENING=OFF, on which the same checks fail."""
import os
import pathlib
import re
import subprocess

import pytest

import elf
from conftest import build_variant

cross = bool(os.environ.get("MKBCRYPT_EMULATOR"))
ENTRY_MARKS = "at the entry of every exported function"
STACK_PROTECTOR = "stack protector in the functions that hold arrays"
CLASH_PROBE = "stack-clash probe in the frame larger than a page"


def test_the_program_carries_every_hardening_that_its_architecture_has(mkbcrypt):
    results = elf.check(elf.read_build(mkbcrypt))
    print(elf.report(results))
    assert not any(results.values()), elf.report(results)


def test_the_check_fails_on_a_build_without_hardening(tmp_path):
    program, _ = build_variant(tmp_path, "-DMKBCRYPT_HARDENING=OFF")
    results = elf.check(elf.read_build(program))
    print(elf.report(results))
    assert results[STACK_PROTECTOR], elf.report(results)
    for check, failed in results.items():
        if check.endswith(ENTRY_MARKS) or check == CLASH_PROBE:
            assert failed, check


@pytest.fixture(scope="module")
def dynamic_build(tmp_path_factory) -> tuple:
    """A dynamically linked build of this tree with this build's compiler. The linker names every
    input file that lacks the IBT and SHSTK properties, which a program needs to be marked for them."""
    return build_variant(tmp_path_factory.mktemp("dynamic"), "-DMKBCRYPT_STATIC=OFF",
                         "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,cet-report=warning")


@pytest.mark.skipif(cross, reason="hardening-check reads programs of the host's architecture")
def test_hardening_check_passes_a_dynamic_build_and_each_other_line_has_its_reason(dynamic_build):
    program, build_output = dynamic_build
    result = subprocess.run(["hardening-check", "--verbose", program], capture_output=True, text=True, check=False)
    print(result.stdout)
    lines = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:] if ": " in line)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"):
        assert lines.get(name) == "yes", f"{name}: {lines.get(name)}"

    # Fortify: it counts only the C library functions in its own list. The
    # calls of them left are poll() with one pollfd on the stack, which the
    # fortified header checks at compile time, and memcpy and memset, which
    # the compiler makes of std::copy, std::string_view::copy and zeroing
    # initialisation without going through the header at all. What the
    # header does check at run time, explicit_bzero, is not on its list.
    assert lines["Fortify Source functions"] == "no, only unprotected functions found!"
    unprotected = set(re.findall(r"^\tunprotected: (\S+)$", result.stdout, re.MULTILINE))
    assert unprotected <= {"poll", "memcpy", "memset"}, unprotected
    assert "__explicit_bzero_chk" in elf.run(["objdump", "-T", program])

    # Stack clash: it recognises one form of probe loop only. The frames here
    # larger than a page get an unrolled probe (the hasher's, about 4.7 KiB),
    # which the ELF check finds, and a loop that tests after it probes (the
    # stack scrub's, 16 KiB).
    assert lines["Stack clash protection"] == "unknown, no -fstack-clash-protection instructions found"
    assert not elf.check(elf.read_build(program))[CLASH_PROBE]

    # Control flow integrity: the program would be marked for IBT and SHSTK
    # only if every file linked into it were. Ours are (the ELF check finds
    # endbr64 at every entry); Debian 12's C library start files are not.
    assert lines["Control flow integrity"] == "no, not found!"
    lacking = set(re.findall(r"^/usr/bin/ld: (\S+): warning: missing IBT and SHSTK properties$",
                             build_output, re.MULTILINE))
    print("files without IBT and SHSTK:", *sorted(lacking), sep="\n  ")
    assert lacking, build_output
    assert {pathlib.Path(path).name for path in lacking} <= {"Scrt1.o", "crt1.o", "crti.o", "crtn.o"}, lacking
