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
CLASH_PROBE = "stack-clash probe where the stack grows by more than a page"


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
    # Each line that does not say yes must be one whose cause is known for the
    # toolchain in use, and the test checks that cause; the wording of a "no"
    # differs between releases of the tool, so it is not compared.
    program, build_output = dynamic_build
    result = subprocess.run(["hardening-check", "--verbose", program], capture_output=True, text=True, check=False)
    print(result.stdout)
    lines = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:] if ": " in line)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"):
        assert lines.get(name) == "yes", f"{name}: {lines.get(name)}"
    said_yes = {name for name, verdict in lines.items() if verdict.startswith("yes")}

    # Fortify: it counts only the C library functions in its own list. Some
    # toolchains leave none of them unprotected; others leave poll() with one
    # pollfd on the stack, which the fortified header checks at compile time,
    # and memcpy, memmove and memset, which the compiler makes of std::copy,
    # std::string_view::copy and zeroing initialisation without going through
    # the header at all. What the header does check at run time,
    # explicit_bzero, is in every glibc build. musl fortifies nothing, so there
    # the build must not claim _FORTIFY_SOURCE, and nothing is checked.
    if os.environ.get("MKBCRYPT_C_LIBRARY") == "musl":
        assert "_FORTIFY_SOURCE" not in build_output
        assert "__explicit_bzero_chk" not in elf.run(["objdump", "-T", program])
    else:
        if "Fortify Source functions" not in said_yes:
            unprotected = set(re.findall(r"^\tunprotected: (\S+)$", result.stdout, re.MULTILINE))
            assert unprotected and unprotected <= {"poll", "memcpy", "memmove", "memset"}, \
                lines["Fortify Source functions"]
        assert "__explicit_bzero_chk" in elf.run(["objdump", "-T", program])

    # Stack clash: where it finds no probe it knows, the one place where the
    # stack grows by more than a page, the stack scrub's variable allocation
    # of up to 16 KiB, carries a probe loop of a form that the ELF check knows
    # and the tool does not.
    if "Stack clash protection" not in said_yes:
        assert not elf.check(elf.read_build(program)).get(CLASH_PROBE), lines["Stack clash protection"]

    # Control flow integrity: the program is marked for IBT and SHSTK only if
    # every file linked into it is. Ours are (the ELF check finds endbr64 at
    # every entry); where it is not marked, the linker must name only the C
    # library's start files as unmarked.
    if "Control flow integrity" not in said_yes:
        # The linker names itself as it was called: /usr/bin/ld, or x86_64-linux-gnu-ld.bfd, say.
        lacking = set(re.findall(r"^\S*ld[^\s:]*: (\S+): warning: missing IBT and SHSTK properties$",
                                 build_output, re.MULTILINE))
        print("files without IBT and SHSTK:", *sorted(lacking), sep="\n  ")
        assert lacking, lines["Control flow integrity"] + "\n" + build_output
        assert {pathlib.Path(path).name for path in lacking} <= {"Scrt1.o", "crt1.o", "crti.o", "crtn.o"}, lacking
