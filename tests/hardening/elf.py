# SPDX-License-Identifier: MIT
"""What the compiler's and linker's hardening leave in a build, read from its
ELF files with binutils, for any architecture and link mode (hardening-check
reads dynamic programs only).

The code checks read the project's object files, with their relocations: a
call through a GOT, as on mips64el, names its target only there. The
segment checks read the linked program."""
import dataclasses
import os
import pathlib
import re
import subprocess
from typing import Dict, List

OBJDUMP = os.environ.get("OBJDUMP") or "objdump"
READELF = "readelf"  # the host's readelf reads the headers of every architecture

# The functions of ours that hold an array on the stack, each of which
# -fstack-protector-strong must guard; fail may be inlined.
ARRAY_HOLDERS = ("(anonymous namespace)::hash_taken_password(", "process::scrub_stack_below(",
                 "output::write_whole(", "bcrypt::hash_password(", "bcrypt::detail::hash_password_with_salt(")
MAY_BE_INLINED = ("(anonymous namespace)::fail(",)
# Where the architecture marks the targets of indirect branches: objdump's
# file format -> the instructions that may begin such a function.
BRANCH_TARGET_MARKS = {
    "elf64-x86-64": ("endbr64",),
    "elf32-i386": ("endbr32",),
    "elf64-littleaarch64": ("bti", "paciasp"),
}
X86 = ("elf64-x86-64", "elf32-i386")
# The stack scrub moves the stack pointer by up to 16 KiB at once, so
# stack-clash protection must touch each page before it goes further: on x86
# a zero stored, or-ed or xor-ed at (or just above) the stack pointer right
# after it moves a page (g++: `sub; orq`, `orb` from g++ 16) or right before
# (clang: `xorq; sub`), in any operand size.
PROBE = re.compile(r"(or|xor|mov)[bwlq]?\s+\$0x0,(0x[0-9a-f]+)?\(%[re]sp\)")
STACK_MOVE = re.compile(r"sub\s+\$0x[0-9a-f]+,%[re]sp")
STACK_CHECK_FAIL = re.compile(r"\b__stack_chk_fail(_local)?\b")
# A global function in objdump -t: address, flags, section, size, on ppc64 the
# local entry offset, then the name.
GLOBAL_FUNCTION = re.compile(r"^[0-9a-f]+ g {5}F \S+\t[0-9a-f]+(?: 0x[0-9a-f]+)? (.+)$", re.MULTILINE)


@dataclasses.dataclass
class Build:
    format: str  # objdump's name for the file format, e.g. elf64-x86-64
    functions: Dict[str, List[str]]  # demangled name -> its lines: instructions and relocations
    exported: set  # names of the functions with global binding
    segments: Dict[str, str]  # program header type -> its flags, e.g. GNU_STACK -> "RW"


def run(argv) -> str:
    return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=120).stdout


def object_files(build_dir: pathlib.Path) -> List[pathlib.Path]:
    """The object files of the hasher, the program's units and the program, where CMake puts them."""
    found = [path for target in ("bcrypt", "mkbcrypt_units", "mkbcrypt")
             for path in sorted((build_dir / "CMakeFiles").glob(f"{target}.dir/**/*.o"))]
    assert len(found) == 5, found
    return found


def read_build(program: pathlib.Path) -> Build:
    functions, exported, formats = {}, set(), set()
    for path in object_files(program.parent):
        listing = run([OBJDUMP, "-d", "-r", "-C", "--no-show-raw-insn", path])
        formats.update(re.findall(r"file format (\S+)", listing))
        current = None
        for line in listing.splitlines():
            header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if header and not header.group(1).startswith(".L"):  # RISC-V objects keep local labels
                current = functions.setdefault(header.group(1), [])
            elif not header and current is not None and (body := re.match(r"^\s+[0-9a-f]+:\s+(\S.*)$", line)):
                current.append(" ".join(body.group(1).split()))
        exported.update(GLOBAL_FUNCTION.findall(run([OBJDUMP, "-t", "-C", path])))
    assert len(formats) == 1, formats
    segments = {}
    for line in run([READELF, "-lW", program]).splitlines():
        fields = line.split()
        if fields and fields[0] in ("GNU_STACK", "GNU_RELRO"):
            segments[fields[0]] = "".join(fields[6:-1])
    return Build(formats.pop(), functions, exported, segments)


def ours(name: str) -> bool:
    return name == "main" or name.startswith(("bcrypt::", "output::", "process::", "(anonymous namespace)::"))


def check(build: Build) -> Dict[str, List[str]]:
    """Each hardening check that applies to this architecture -> what fails it (nothing when it passes)."""
    functions = {name: lines for name, lines in build.functions.items() if ours(name)}
    guarded = [name for name in functions if name.startswith(ARRAY_HOLDERS + MAY_BE_INLINED) and "{lambda" not in name]
    for prefix in ARRAY_HOLDERS:
        assert any(name.startswith(prefix) for name in guarded), f"no function {prefix}... in {sorted(functions)}"
    results = {
        "stack protector in the functions that hold arrays":
            [name for name in guarded if not any(STACK_CHECK_FAIL.search(line) for line in functions[name])],
        "non-executable stack (GNU_STACK without E)":
            [] if "E" not in build.segments.get("GNU_STACK", "E") else [f"GNU_STACK {build.segments.get('GNU_STACK')}"],
        "RELRO (a GNU_RELRO segment)": [] if "GNU_RELRO" in build.segments else ["no GNU_RELRO segment"],
    }
    if build.format in BRANCH_TARGET_MARKS:
        marks = BRANCH_TARGET_MARKS[build.format]
        results[f"{' or '.join(marks)} at the entry of every exported function"] = [
            name for name, lines in functions.items()
            if name in build.exported and not (lines and lines[0].startswith(marks))]
    if build.format in X86:
        scrub = next(name for name in functions if name.startswith("process::scrub_stack_below("))
        code = [line for line in functions[scrub] if not line.startswith("R_")]
        probed = any((STACK_MOVE.fullmatch(a) and PROBE.fullmatch(b)) or (PROBE.fullmatch(a) and STACK_MOVE.fullmatch(b))
                     for a, b in zip(code, code[1:]))
        results["stack-clash probe where the stack grows by more than a page"] = [] if probed else [scrub]
    return results


def short(name: str) -> str:
    """A function's name without its parameter list."""
    return re.sub(r"\((?!anonymous namespace\)).*$", "", name)


def report(results: Dict[str, List[str]]) -> str:
    return "\n".join(f"{'pass' if not failed else 'FAIL'}: {check}" + "".join(f"\n    {short(f)}" for f in failed)
                     for check, failed in results.items())
