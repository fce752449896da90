# SPDX-License-Identifier: MIT
"""The hardening is in what is built: stack protector, branch-target marks,
stack-clash probes, a non-executable stack and RELRO in the program of every
architecture and link mode; Debian's hardening-check on a dynamic build; and
a build with MKBCRYPT_HARDENING=OFF, on which the same checks fail. And what
configure says it chose, in the build's facts, is what the build is."""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

import build_facts
import elf
import environment
from conftest import SOURCE, build_variant

cross = bool(os.environ.get("MKBCRYPT_EMULATOR"))
ENTRY_MARKS = "at the entry of every exported function"
STACK_PROTECTOR = "stack protector in the functions that hold arrays"
CLASH_PROBE = "stack-clash probe where the stack grows by more than a page"


def test_the_program_carries_every_hardening_that_its_architecture_has(mkbcrypt):
    results = elf.check(elf.read_build(mkbcrypt))
    print(elf.report(results))
    assert not any(results.values()), elf.report(results)


def test_the_check_fails_on_a_build_without_hardening():
    program, _ = build_variant("without-hardening", "-DMKBCRYPT_HARDENING=OFF")
    results = elf.check(elf.read_build(program))
    print(elf.report(results))
    assert results[STACK_PROTECTOR], elf.report(results)
    for check, failed in results.items():
        if check.endswith(ENTRY_MARKS) or check == CLASH_PROBE:
            assert failed, check


def documented_facts() -> set:
    """The keys of a build's facts that doc/testing.md lists, which the scripts and tests may read."""
    text = (SOURCE / "doc" / "testing.md").read_text()
    section = text.split("\n## What configure chose\n", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([a-z_]+)` \|", section, re.MULTILINE))


def test_the_build_facts_are_the_documented_ones_and_say_what_was_built(mkbcrypt, tmp_path):
    facts = build_facts.read(mkbcrypt.parent)
    print(*(f"{key}={value}" for key, value in facts.items()), sep="\n")
    assert documented_facts() and set(facts) == documented_facts(), sorted(set(facts) ^ documented_facts())

    # The link mode is the program's: a static one names no dynamic loader, and a PIE is of type DYN.
    headers = elf.run([elf.READELF, "-hlW", mkbcrypt])
    file_type = re.search(r"^\s*Type:\s+(\w+)", headers, re.MULTILINE).group(1)
    loader = re.search(r"^\s*INTERP\s", headers, re.MULTILINE) is not None
    expected = {"static-pie": ("DYN", False), "static": ("EXEC", False), "dynamic": ("DYN", True)}
    assert expected[facts["link_mode"]] == (file_type, loader), headers

    # Each source of the program was compiled with the compiler's hardening flags, and optimised if and only
    # if the facts say so (the last -O above 0).
    sources = (SOURCE / "src").resolve()
    compiles = [shlex.split(entry["command"]) for entry in
                json.loads((mkbcrypt.parent / "compile_commands.json").read_text())
                if pathlib.Path(entry["file"]).resolve().is_relative_to(sources)]
    assert compiles
    for arguments in compiles:
        assert set(facts["hardening_compile_flags"].split()) <= set(arguments), arguments
        levels = [argument for argument in arguments if argument.startswith("-O")]
        assert (facts["optimised"] == "ON") == (bool(levels) and levels[-1] != "-O0"), arguments

    # The compiler is the one that the objects name, and the version is the one that the manual page carries.
    comment = elf.run([elf.READELF, "-p", ".comment", elf.object_files(mkbcrypt.parent)[0]])
    assert {"GNU": "GCC: ", "Clang": "clang version "}[facts["compiler_id"]] in comment, comment
    assert facts["compiler_version"] in comment, comment
    page = mkbcrypt.parent / "mkbcrypt.1"
    assert re.search(rf'^\.TH MKBCRYPT 1 \S+ "(mkbcrypt )?{re.escape(facts["version"])}"', page.read_text(),
                     re.MULTILINE)

    # The same file less one fact: the reader names the file and the key, rather than give an empty value.
    lines = (mkbcrypt.parent / build_facts.FILE_NAME).read_text().splitlines(keepends=True)
    (tmp_path / build_facts.FILE_NAME).write_text("".join(line for line in lines if not line.startswith("link_mode=")))
    lacking = build_facts.read(tmp_path)
    assert lacking["version"] == facts["version"]
    with pytest.raises(KeyError, match=f"{re.escape(str(tmp_path))}.* has no link_mode= line"):
        _ = lacking["link_mode"]


def test_the_manual_pages_footer_keeps_version_date_and_title_apart_at_80_columns(mkbcrypt):
    # A snapshot's name is long; "mkbcrypt " before it ran into the date that man centres.
    if not shutil.which("man"):
        pytest.skip("needs man (Debian's man-db), to lay the page out")
    rendered = subprocess.run(["man", "-l", mkbcrypt.parent / "mkbcrypt.1"], capture_output=True, text=True,
                              check=True, env={**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}).stdout
    footer = rendered.rstrip("\n").splitlines()[-1]
    facts = build_facts.read(mkbcrypt.parent)
    assert len(re.split(r"\s{2,}", footer.strip())) == 3 and facts["version"] in footer, footer


@pytest.fixture(scope="module")
def dynamic_build() -> tuple:
    """A dynamically linked build of this tree with this build's compiler. The linker names every
    input file that lacks the IBT and SHSTK properties, which a program needs to be marked for them."""
    return build_variant("dynamic", "-DMKBCRYPT_STATIC=OFF",
                         "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,cet-report=warning")


# The start-up code that a link takes from the toolchain, not from mkbcrypt's sources: the C library's start
# files, GCC's, and the C library's own piece of the stack protector.
TOOLCHAIN_START_UP = {"Scrt1.o", "crt1.o", "crti.o", "crtn.o", "crtbeginS.o", "crtendS.o",
                      "libc_nonshared.a(stack_chk_fail_local.oS)"}


@pytest.mark.skipif(cross, reason="hardening-check reads programs of the host's architecture")
def test_hardening_check_passes_a_dynamic_build_and_each_other_line_has_its_reason(dynamic_build):
    # Each line that does not say yes must be one whose cause is known for the
    # toolchain in use, and the test checks that cause (the fortify line's: the
    # next test); the wording of a "no" differs between releases of the tool,
    # so it is not compared.
    program, build_output = dynamic_build
    result = subprocess.run(["hardening-check", "--verbose", program], capture_output=True, text=True, check=False)
    print(result.stdout)
    lines = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()[1:] if ": " in line)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"):
        assert lines.get(name) == "yes", f"{name}: {lines.get(name)}"
    said_yes = {name for name, verdict in lines.items() if verdict.startswith("yes")}

    # Stack clash: where it finds no probe it knows, the one place where the
    # stack grows by more than a page, the stack scrub's variable allocation
    # of up to 16 KiB, carries a probe loop of a form that the ELF check knows
    # and the tool does not.
    if "Stack clash protection" not in said_yes:
        assert not elf.check(elf.read_build(program)).get(CLASH_PROBE), lines["Stack clash protection"]

    # Control flow integrity: the program is marked for IBT and SHSTK only if
    # every file linked into it is. Ours are (the ELF check finds endbr64 at
    # every entry); where it is not marked, the linker must name only the
    # toolchain's own start-up code as unmarked: the C library's start files
    # and, on i386, GCC's crtbeginS/crtendS and the C library's
    # stack_chk_fail_local, which Debian's i386 toolchain does not mark either.
    if "Control flow integrity" not in said_yes:
        # The linker names itself as it was called: /usr/bin/ld, or x86_64-linux-gnu-ld.bfd, say.
        lacking = set(re.findall(r"^\S*ld[^\s:]*: (\S+): warning: missing IBT and SHSTK properties$",
                                 build_output, re.MULTILINE))
        print("files without IBT and SHSTK:", *sorted(lacking), sep="\n  ")
        assert lacking, lines["Control flow integrity"] + "\n" + build_output
        assert {pathlib.Path(path).name for path in lacking} <= TOOLCHAIN_START_UP, lacking


@pytest.mark.skipif(cross, reason="hardening-check reads programs of the host's architecture")
def test_the_fortified_calls_are_those_the_c_library_checks(dynamic_build):
    # Fortify: hardening-check counts only the C library functions in its own
    # list. Some toolchains leave none of them unprotected; others leave poll()
    # with one pollfd on the stack, which the fortified header checks at compile
    # time, and memcpy, memmove and memset, which the compiler makes of
    # std::copy, std::string_view::copy and zeroing initialisation without
    # going through the header at all; and pread64, which the write makes
    # through its table of system calls (src/output/write_whole.h), where the
    # header sees a pointer and a size but not the buffer they lie in (the
    # write bounds the size by its buffer itself). What the header does check at run time,
    # explicit_bzero, is in every optimised glibc build. musl fortifies
    # nothing, so there the build must not claim _FORTIFY_SOURCE, nor must a
    # build without optimisation, which the C library's headers need for it.
    program, _ = dynamic_build
    claimed = any(flag.startswith("-D_FORTIFY_SOURCE=")
                  for flag in build_facts.read(program.parent)["hardening_compile_flags"].split())
    checked = "__explicit_bzero_chk" in elf.run(["objdump", "-T", program])
    facts = build_facts.read(program.parent)
    if facts["c_library"] == "musl":
        assert not claimed and not checked
        return
    if facts["optimised"] == "OFF":
        assert not claimed and not checked
        pytest.skip("an unoptimised build has no _FORTIFY_SOURCE: glibc's fortified calls need optimisation")
    result = subprocess.run(["hardening-check", "--verbose", program], capture_output=True, text=True, check=False)
    print(result.stdout)
    verdict = re.search(r"^\s*Fortify Source functions: (.*)$", result.stdout, re.MULTILINE)
    assert claimed and verdict, result.stdout
    if not verdict.group(1).startswith("yes"):
        unprotected = set(re.findall(r"^\tunprotected: (\S+)$", result.stdout, re.MULTILINE))
        assert unprotected and unprotected <= {"poll", "memcpy", "memmove", "memset", "pread64"}, verdict.group(1)
    assert checked


def program_mappings(gdb_output: str, program: pathlib.Path) -> list:
    """(start, end, permissions) of each mapping of `program` in a listing of gdb's info proc mappings."""
    found = []
    for line in gdb_output.splitlines():
        fields = line.split()
        if len(fields) == 6 and fields[0].startswith("0x") and pathlib.Path(fields[5]) == program:
            found.append((int(fields[0], 16), int(fields[1], 16), int(fields[3], 16), fields[4]))
    return found


@pytest.mark.skipif(cross, reason="runs natively only: under qemu-user the debugger would read the emulator's mappings")
def test_relro_is_read_only_when_the_program_runs(mkbcrypt):
    # The segment in the file is not enough: the start-up must make it
    # read-only once the program is relocated (musl's static start-up never
    # does; mkbcrypt does it itself). The mappings are read at the first
    # mprotect call, before any start-up or mkbcrypt has made it, and again
    # at exit: the control shows that the test sees them writable.
    headers = elf.run([elf.READELF, "-hlW", mkbcrypt])
    position_independent = re.search(r"^\s*Type:\s+DYN", headers, re.MULTILINE) is not None
    relro = re.search(r"^\s*GNU_RELRO\s+\S+\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+(0x[0-9a-f]+)", headers, re.MULTILINE)
    first_load = re.search(r"^\s*LOAD\s+0x0+\s+(0x[0-9a-f]+)", headers, re.MULTILINE)
    assert relro and first_load, headers
    program = mkbcrypt.resolve()
    # Started through a launcher, the process makes the launcher's calls first: the catchpoints are set once
    # it has started mkbcrypt.
    launcher = environment.debugger_launcher()
    start = ["catch exec", "run", "delete 1", "catch syscall mprotect", "catch syscall exit_group", "continue"] \
        if launcher else ["catch syscall mprotect", "catch syscall exit_group", "run"]
    first_mprotect_catchpoint = 2 if launcher else 1
    commands = [*start, "info proc mappings", f"delete {first_mprotect_catchpoint}", "continue", "info proc mappings",
                "kill"]
    result = subprocess.run(
        ["gdb", "-nx", "-batch", *(part for command in commands for part in ("-ex", command)),
         "--args", *launcher, program, "password"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=False)
    # Each stop's listing follows its "Catchpoint N (call to syscall NAME)" line.
    stops = re.split(r"^Catchpoint \d+ \(call to syscall (\w+)\)", result.stdout, flags=re.MULTILINE)[1:]
    listings = list(zip(stops[::2], stops[1::2]))
    assert listings and listings[-1][0] == "exit_group", result.stdout + result.stderr
    before, at_exit = listings[0][1], listings[-1][1]

    page = os.sysconf("SC_PAGE_SIZE")
    file_start = next(start for start, _, offset, _ in program_mappings(before, program) if offset == 0)
    base = file_start - int(first_load.group(1), 16) if position_independent else 0
    relro_start = base + int(relro.group(1), 16)
    first, end = relro_start // page * page, (relro_start + int(relro.group(2), 16)) // page * page
    assert end > first, "a RELRO segment shorter than a page protects nothing"

    def permissions(listing: str) -> set:
        """The permissions of every mapping of the program that holds a page of the RELRO segment."""
        return {perms for start, stop, _, perms in program_mappings(listing, program) if start < end and stop > first}

    seen = f"RELRO pages {first:#x}-{end:#x}: {permissions(before)} at the first stop ({listings[0][0]}), " \
           f"{permissions(at_exit)} at exit"
    print(seen)
    assert any("w" in perms for perms in permissions(before)), seen
    assert permissions(at_exit) and not any("w" in perms for perms in permissions(at_exit)), seen
