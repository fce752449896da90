#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The key of clang-tidy's verdict on each file, for scripts/check/tidy.sh to
remember the files it found clean: a SHA-256 of everything the verdict
depends on. That is clang-tidy's version, .clang-tidy, the check itself
(scripts/check/tidy.sh and this file), the file's compile command, and the
file as the compiler sees it, preprocessed with that command, every header
it includes in it. A change to any of these gives another key, so the file
is checked again. The tree's own folder, which the command and the
preprocessed file name, is taken out of both, so that one tree gives one key
in any folder it is cloned into (the verdicts are kept in the user's cache,
scripts/lib/verdicts.py): .clang-tidy filters no header by its path, so
where the tree lies is not among what the verdict depends on. Prints "KEY
FILE" a line, for each FILE named, run from the tree's top.

Usage: scripts/check/tidy_keys.py BUILD_FOLDER FILE..."""
import hashlib
import json
import pathlib
import shlex
import subprocess
import sys


def preprocessed(entry: dict) -> bytes:
    """The file of a compile database entry, preprocessed by its own command."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    command, skip = [], False
    for argument in arguments:
        if skip:
            skip = False
        elif argument == "-o":
            skip = True
        elif argument != "-c":
            command.append(argument)
    return subprocess.run([*command, "-E"], cwd=entry["directory"], capture_output=True, check=True).stdout


def main() -> int:
    build, files = pathlib.Path(sys.argv[1]), sys.argv[2:]
    database = {pathlib.Path(entry["directory"], entry["file"]).resolve(): entry
                for entry in json.loads((build / "compile_commands.json").read_text())}
    tree = str(pathlib.Path.cwd().resolve()).encode()
    common = hashlib.sha256()
    common.update(subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout)
    common.update(pathlib.Path(".clang-tidy").read_bytes())
    # The check itself: how it runs clang-tidy and what it counts as clean.
    for own in ("tidy.sh", "tidy_keys.py"):
        common.update((pathlib.Path(__file__).resolve().parent / own).read_bytes())
    for file in files:
        entry = database.get(pathlib.Path(file).resolve())
        if entry is None:
            print(f"tidy_keys: {file} has no compile command in {build}", file=sys.stderr)
            return 1
        key = common.copy()
        key.update(json.dumps(entry, sort_keys=True).encode().replace(tree, b"<tree>"))
        key.update(preprocessed(entry).replace(tree, b"<tree>"))
        print(key.hexdigest(), file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
