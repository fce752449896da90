#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""shellcheck over every shell script of the tree (scripts/, .ci/, tests/, packaging/: each
file whose first line runs bash or sh, or that names its shell for shellcheck)
and over every sh and bash recipe of the README and doc/, each with the shell
that its block names. Prints each finding and exits 1 if there is any; exits
77, which CTest counts as a skip, where shellcheck is not installed. A
deliberate exception is disabled at its line, with its reason.

Usage: PYTHONPATH=scripts/lib scripts/check/shell.py [SCRIPT...]   (default: all of them; scripts/lib/recipes.py
reads the recipes, as the tests do)"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import recipes  # scripts/lib/: the recipes as the tests read them

ROOT = pathlib.Path(__file__).resolve().parents[2]

SHELL_LINE = re.compile(r"^#!.*\b(bash|sh)\b|^# shellcheck shell=(bash|sh)\b", re.MULTILINE)


def scripts() -> list:
    found = []
    for folder in ("scripts", ".ci", "tests", "packaging"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and "fixtures" not in path.parts and path.suffix in ("", ".sh"):
                head = path.read_text(errors="replace")[:300]
                if SHELL_LINE.search(head):
                    found.append(path)
    return found


def shellcheck(paths: list, shell: str = "", *options: str) -> subprocess.CompletedProcess:
    options = [*options, "--shell", shell] if shell else list(options)
    return subprocess.run(["shellcheck", "--external-sources", "--format=gcc", *options, *map(str, paths)],
                          cwd=ROOT, capture_output=True, text=True, check=False)


def main() -> int:
    if not shutil.which("shellcheck"):
        print("check_shell: needs shellcheck (Debian's shellcheck)")
        return 77
    named = [pathlib.Path(name).resolve() for name in sys.argv[1:]]
    findings = []
    result = shellcheck(named or scripts())
    findings += result.stdout.splitlines()
    checked = f"{len(named or scripts())} scripts"
    if not named:
        blocks = {name: recipe for name, recipe in recipes.of_documents(ROOT).items()
                  if recipe.language in ("sh", "bash")}
        with tempfile.TemporaryDirectory() as folder:
            for name, recipe in blocks.items():
                path = pathlib.Path(folder) / f"recipe={name}"
                path.write_text(recipe)
                # A recipe takes pw, the password, from the reader's shell.
                result = shellcheck([path], recipe.language, "--exclude=SC2154")
                findings += [line.replace(f"{folder}/", "") for line in result.stdout.splitlines()]
        checked += f" and {len(blocks)} recipes"
    if findings:
        print(*findings, sep="\n")
        return 1
    version = re.search(r"version: (\S+)", subprocess.run(["shellcheck", "--version"], capture_output=True,
                                                           text=True, check=False).stdout)
    print(f"check_shell: {checked}, no finding (shellcheck {version[1] if version else '?'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
