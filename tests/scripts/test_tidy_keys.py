# SPDX-License-Identifier: MIT
"""scripts/check/tidy_keys.py, the key by which scripts/check/tidy.sh remembers a file that clang-tidy found
clean: the same where nothing the verdict depends on changed, another where anything did, a header that the
file includes among them; a file without a compile command has none."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

KEYS = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check" / "tidy_keys.py"


@pytest.fixture
def tree(tmp_path):
    if not (shutil.which("clang++") and shutil.which("clang-tidy")):
        pytest.skip("needs clang++ and clang-tidy, as scripts/check/tidy.sh does")
    (tmp_path / "a.cpp").write_text('#include "b.h"\nint main() { return value(); }\n')
    (tmp_path / "b.h").write_text("inline int value() { return 0; }\n")
    (tmp_path / ".clang-tidy").write_text("Checks: 'cert-err33-c'\n")
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "compile_commands.json").write_text(json.dumps([
        {"directory": str(tmp_path), "file": "a.cpp", "command": "clang++ -std=c++20 -o a.o -c a.cpp"}]))
    return tmp_path


def key(tree: pathlib.Path, file: str = "a.cpp") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, KEYS, "build", file], cwd=tree, capture_output=True, text=True,
                          timeout=60, check=False)


def test_the_key_changes_with_whatever_the_verdict_depends_on_and_with_nothing_else(tree):
    first = key(tree)
    assert first.returncode == 0 and first.stdout.endswith(" a.cpp\n"), first.stderr
    assert key(tree).stdout == first.stdout
    changes = {"b.h": "inline int value() { return 1; }\n",  # a header that the file includes
               ".clang-tidy": "Checks: 'cert-err33-c,bugprone-*'\n"}
    for name, text in changes.items():
        kept = (tree / name).read_text()
        (tree / name).write_text(text)
        assert key(tree).stdout != first.stdout, name
        (tree / name).write_text(kept)
        assert key(tree).stdout == first.stdout, name
    database = tree / "build" / "compile_commands.json"
    changed = database.read_text()
    database.write_text(changed.replace("-std=c++20", "-std=c++20 -DX"))
    assert key(tree).stdout != first.stdout, "the compile command"
    database.write_text(changed)
    # The same tree in another folder, its compile commands naming that folder: the same key, so that a new
    # clone finds the verdicts that the user's cache holds.
    moved = tree.parent / "another folder"
    shutil.copytree(tree, moved)
    database = moved / "build" / "compile_commands.json"
    database.write_text(database.read_text().replace(str(tree), str(moved)))
    assert str(moved) in database.read_text() and key(moved).stdout == first.stdout


def test_a_file_without_a_compile_command_has_no_key(tree):
    (tree / "c.cpp").write_text("int main() {}\n")
    result = key(tree, "c.cpp")
    assert result.returncode == 1 and result.stdout == "" and "no compile command" in result.stderr
