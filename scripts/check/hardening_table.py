#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks doc/hardening.md's tables of the hardening that each architecture
gets against what configure chose in the test command's builds: for each
architecture, the link mode and the flags that g++ and clang add beyond
-fstack-protector-strong and _FORTIFY_SOURCE (the facts that configure wrote
in the cross builds' folders; amd64's in the ci and clang builds'), and for
the released amd64 program, the musl build's flags and fortify level. The
tables are of the Debian release that the document names ("The table is
Debian 12's"), so on another release the check says so, compares nothing,
and ends with status 77, a skip.

Usage: PYTHONPATH=scripts/lib scripts/check/hardening_table.py [BUILD_FOLDER [DOCUMENT]]
(default build and doc/hardening.md)"""
import pathlib
import re
import sys

from figures import debian_release

import build_facts  # the build's facts as the tests read them (scripts/lib, on PYTHONPATH)

ROOT = pathlib.Path(__file__).resolve().parents[2]
SKIPPED = 77  # where it compares nothing: a skip, as scripts/run/results.py reads it

BASE = {"-fstack-protector-strong", "-U_FORTIFY_SOURCE"}


def chosen(build_dir: pathlib.Path) -> tuple:
    """(link mode, C library, compiler flags) as configure wrote them in `build_dir`'s facts."""
    facts = build_facts.read(build_dir)
    return facts["link_mode"], facts["c_library"], facts["hardening_compile_flags"].split()


def added(flags: list) -> str:
    """The flags beyond the base ones, as the table writes them."""
    extra = [flag for flag in flags if flag not in BASE and not flag.startswith("-D_FORTIFY_SOURCE")]
    return " ".join(extra) or "none"


def cell_flags(cell: str) -> str:
    """A cell's flags: its code spans joined, or 'none'."""
    spans = re.findall(r"`([^`]*)`", cell)
    return " ".join(" ".join(spans).split()) if spans else cell.split()[0]


def main() -> int:
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
    document = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "doc" / "hardening.md"
    text = document.read_text()
    table_release = re.search(r"The table is Debian (\d+)'s", text).group(1)
    if debian_release() != table_release:
        # A skip (scripts/run/results.py), not a pass: nothing was compared.
        print(f"the tables are Debian {table_release}'s, and this is Debian {debian_release() or 'testing'}: "
              "compared nothing here")
        return SKIPPED
    faults = []
    rows = 0
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 6 and re.fullmatch(r"[a-z0-9]+", cells[0]) and "-endian" in cells[1]:
            arch, _, link_mode, gxx, clang, _ = cells
            folders = ((build / "ci", build / "clang") if arch == "amd64" else
                       (build / f"cross-{arch}", build / f"cross-{arch}-clang"))
            for compiler, cell, folder in (("g++", gxx, folders[0]), ("clang", clang, folders[1])):
                mode, _, flags = chosen(folder)
                if cell_flags(cell) != added(flags):
                    faults.append(f"{arch}, {compiler}: the table says {cell_flags(cell)}; configure chose {added(flags)}")
                if compiler == "g++" and link_mode != mode.replace("static-pie", "static PIE"):
                    faults.append(f"{arch}: the table says {link_mode}; configure chose {mode}")
            rows += 1
        elif len(cells) == 6 and cells[0] == "amd64" and cells[1].startswith("musl"):
            mode, library, flags = chosen(build / "musl")
            if cells[1] != f"{library}, {mode.replace('static-pie', 'static PIE')}":
                faults.append(f"the released amd64 program: the table says {cells[1]}; configure chose {library}, {mode}")
            if cell_flags(cells[2]) != added(flags):
                faults.append(f"the released amd64 program: the table says {cell_flags(cells[2])}; "
                              f"configure chose {added(flags)}")
            if cells[3].startswith("none") != (not any(f.startswith("-D_FORTIFY_SOURCE") for f in flags)):
                faults.append(f"the released amd64 program: the table says _FORTIFY_SOURCE {cells[3]}; "
                              f"configure chose {' '.join(flags)}")
            rows += 1
    for fault in faults:
        print(f"{document.name}: {fault}")
    print(f"check_hardening_table: {rows} rows, {len(faults)} disagree with what configure chose")
    return 1 if faults or not rows else 0


if __name__ == "__main__":
    sys.exit(main())
