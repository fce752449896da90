#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""shellcheck over every shell script of the tree (scripts/, .ci/, tests/, packaging/: each
file whose first line runs bash or sh, or that names its shell for shellcheck)
and over every sh and bash recipe of the README and doc/, each with the shell
that its block names. Prints each finding and exits 1 if there is any; exits
77, which CTest counts as a skip, where shellcheck is not installed. A
deliberate exception is disabled at its line, with its reason. A tree found
clean is remembered in the user's cache of verdicts (scripts/lib/verdicts.py)
by the key of all the verdict depends on: shellcheck's version, this check
and the libraries it reads the recipes with, every file that shellcheck
checks or could read as a source (every file of those folders without a
suffix or with .sh, each by its path in the tree) and the recipes; the same
tree, in any folder, is not checked again. shellcheck reads no settings
besides (--norc, and no SHELLCHECK_OPTS).

Usage: PYTHONPATH=scripts/lib scripts/check/shell.py [SCRIPT...]   (default: all of them; scripts/lib/recipes.py
reads the recipes, as the tests do)"""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import recipes  # scripts/lib/: the recipes as the tests read them
import verdicts

ROOT = pathlib.Path(__file__).resolve().parents[2]

SHELL_LINE = re.compile(r"^#!.*\b(bash|sh)\b|^# shellcheck shell=(bash|sh)\b", re.MULTILINE)


FOLDERS = ("scripts", ".ci", "tests", "packaging")


def candidates() -> list:
    return [path for folder in FOLDERS for path in sorted((ROOT / folder).rglob("*"))
            if path.is_file() and "fixtures" not in path.parts and path.suffix in ("", ".sh")]


def scripts() -> list:
    return [path for path in candidates() if SHELL_LINE.search(path.read_text(errors="replace")[:300])]


def key(version: str, blocks: dict) -> str:
    """The key of the verdict on the whole tree: see above."""
    digest = hashlib.sha256(version.encode())
    # This check and what it reads the recipes with, beside what shellcheck reads.
    own = [pathlib.Path(__file__).resolve(), pathlib.Path(recipes.__file__).resolve(),
           pathlib.Path(verdicts.__file__).resolve()]
    for path in own:
        digest.update(path.read_bytes())
    for path in candidates():
        digest.update(f"\0{path.relative_to(ROOT)}\0".encode())
        digest.update(path.read_bytes() if path.is_file() else b"(none)")
    for name, recipe in sorted(blocks.items()):
        digest.update(f"\0{name}\0{recipe.language}\0{recipe}".encode())
    return digest.hexdigest()


# shellcheck as this check runs it and nothing else: no .shellcheckrc of a folder above the tree or of the
# user's, no SHELLCHECK_OPTS, which a remembered verdict would not know of.
ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "SHELLCHECK_OPTS"}


def shellcheck(paths: list, shell: str = "", *options: str) -> list:
    """Its findings; a run that failed without one (a file it could not read, an option it refused) is a
    finding of its own."""
    options = [*options, "--shell", shell] if shell else list(options)
    result = subprocess.run(["shellcheck", "--norc", "--external-sources", "--format=gcc", *options,
                             *map(str, paths)], cwd=ROOT, capture_output=True, text=True, check=False,
                            env=ENVIRONMENT)
    findings = result.stdout.splitlines()
    if result.returncode != 0 and not findings:
        findings = [f"shellcheck ended with status {result.returncode} and no finding: {result.stderr.strip()}"]
    return findings


def main() -> int:
    if not shutil.which("shellcheck"):
        print("check_shell: needs shellcheck (Debian's shellcheck)")
        return 77
    named = [pathlib.Path(name).resolve() for name in sys.argv[1:]]
    said = re.search(r"version: (\S+)", subprocess.run(["shellcheck", "--version"], capture_output=True,
                                                        text=True, check=False).stdout)
    version = said[1] if said else "?"
    blocks = {name: recipe for name, recipe in recipes.of_documents(ROOT).items()
              if recipe.language in ("sh", "bash")}
    tree_key = "" if named else key(version, blocks)
    if tree_key and verdicts.remembered("shellcheck", tree_key):
        print(f"check_shell: {len(scripts())} scripts and {len(blocks)} recipes, no finding (shellcheck {version}), "
              "unchanged since they were found clean")
        return 0
    findings = []
    findings += shellcheck(named or scripts())
    checked = f"{len(named or scripts())} scripts"
    if not named:
        with tempfile.TemporaryDirectory() as folder:
            for name, recipe in blocks.items():
                path = pathlib.Path(folder) / f"recipe={name}"
                path.write_text(recipe)
                # A recipe takes pw, the password, from the reader's shell.
                findings += [line.replace(f"{folder}/", "") for line in
                             shellcheck([path], recipe.language, "--exclude=SC2154")]
        checked += f" and {len(blocks)} recipes"
    if findings:
        print(*findings, sep="\n")
        return 1
    if tree_key:
        verdicts.remember("shellcheck", tree_key)
    print(f"check_shell: {checked}, no finding (shellcheck {version})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
