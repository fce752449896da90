# SPDX-License-Identifier: MIT
"""scripts/check/shell.py's memory of a clean tree (scripts/lib/verdicts.py): an unchanged tree, in any folder,
is not checked again; a change to any file that shellcheck reads, a sourced library among them, is; a finding is
never remembered."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def tree(tmp_path):
    if not shutil.which("shellcheck"):
        pytest.skip("needs shellcheck, as scripts/check/shell.py does")
    top = tmp_path / "tree"
    (tmp_path / ".shellcheckrc").write_text("disable=SC2086\n")  # a folder's above the tree, and the user's
    for part in ("scripts/check/shell.py", "scripts/lib/recipes.py", "scripts/lib/verdicts.py"):
        (top / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / part, top / part)
    (top / "README.md").write_text("# a tree\n")
    (top / "scripts" / "run.sh").write_text('#!/bin/bash\n# shellcheck source=scripts/lib/words.sh\n'
                                             'source scripts/lib/words.sh\necho "$greeting"\n')
    (top / "scripts" / "lib" / "words.sh").write_text("# shellcheck shell=bash\nexport greeting=hello\n")
    return top


def check(tree: pathlib.Path, cache: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, tree / "scripts" / "check" / "shell.py"], cwd=tree, capture_output=True,
                          text=True, timeout=120, check=False,
                          env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(tree / "scripts" / "lib"),
                               "MKBCRYPT_VERDICT_CACHE": str(cache), "HOME": str(tree.parent),
                               # Settings of the user's that the check must not take: they would hide the finding.
                               "SHELLCHECK_OPTS": "--exclude=SC2086"})


def test_a_clean_tree_is_remembered_in_any_folder_and_checked_again_when_a_source_changes(tree, tmp_path):
    cache = tmp_path / "cache"
    results = [check(tree, cache) for _ in range(2)]
    assert [result.returncode for result in results] == [0, 0], results
    assert "unchanged" not in results[0].stdout and "unchanged since they were found clean" in results[1].stdout
    moved = tmp_path / "another folder"
    shutil.copytree(tree, moved)
    assert "unchanged since" in check(moved, cache).stdout
    # The sourced library changes: checked again, and a finding there found.
    library = tree / "scripts" / "lib" / "words.sh"
    library.write_text(library.read_text() + "rm -rf $HOME/x\n")
    for _ in range(2):
        found = check(tree, cache)
        assert found.returncode == 1 and "SC2086" in found.stdout, found.stdout + found.stderr


def test_the_cache_off_checks_every_time(tree, tmp_path):
    for _ in range(2):
        result = check(tree, pathlib.Path("off"))
        assert result.returncode == 0 and "unchanged" not in result.stdout, result.stdout + result.stderr
