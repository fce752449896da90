# SPDX-License-Identifier: MIT
"""AUTHORS names everyone whom "The mkbcrypt authors" of the copyright
notices stands for: each author of a commit in the history."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_authors_lists_every_author_in_the_history():
    if not (ROOT / ".git").exists():
        pytest.skip("needs the project's git checkout, whose history names the authors")
    history = subprocess.run(["git", "log", "--format=%an <%ae>"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.splitlines()
    listed = set((ROOT / "AUTHORS").read_text().splitlines())
    assert history and sorted(set(history) - listed) == []
