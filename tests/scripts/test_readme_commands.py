# SPDX-License-Identifier: MIT
"""The README's two commands as scripts/run/in_debian_root.sh takes them into a new
Debian root: readme_command (scripts/lib/debian_root.sh, which the script
sources) prints the README's recipes build and test-command (through
scripts/lib/recipes.py), each one line of its section, which the root runs
with bash as it stands; where a recipe is missing, it fails and prints
nothing to run."""
import os
import pathlib
import shutil
import subprocess

import pytest

import recipes

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_command(name: str, tree: pathlib.Path) -> subprocess.CompletedProcess:
    """readme_command NAME of the library that in_debian_root.sh sources, run in `tree` as the script runs
    it: from the tree's top, with nothing in the environment but PATH."""
    library = ROOT / "scripts" / "lib" / "debian_root.sh"
    return subprocess.run(["bash", "-c", 'set -euo pipefail\nsource "$1"\nreadme_command "$2"', "bash", library, name],
                          cwd=tree, capture_output=True, text=True, timeout=60, check=False,
                          env={"PATH": os.environ["PATH"]})


@pytest.mark.parametrize("name, heading", [("build", "Build and try"), ("test-command", "How it is checked")])
def test_each_readme_command_is_one_line_of_its_section_printed_whole(name, heading):
    result = readme_command(name, ROOT)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert len(lines) == 1 and lines[0].strip(), f"recipe={name} is not one command line: {result.stdout!r}"
    assert result.stdout == recipes.of_documents(ROOT)[name]
    section = (ROOT / "README.md").read_text().split(f"\n## {heading}\n")[1].split("\n## ")[0]
    assert f"\n{lines[0]}\n" in section, f"recipe={name} is not the command under ## {heading}"


def test_control_a_readme_without_the_recipe_stops_the_script_with_nothing_to_run(tmp_path):
    (tmp_path / "scripts" / "lib").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "lib" / "recipes.py", tmp_path / "scripts" / "lib")
    (tmp_path / "doc").mkdir()
    readme = (ROOT / "README.md").read_text()
    (tmp_path / "README.md").write_text(readme.replace("```sh recipe=build\n", "```sh\n"))
    assert (tmp_path / "README.md").read_text() != readme
    result = readme_command("build", tmp_path)
    assert result.returncode != 0 and result.stdout == "" and "recipe=build" in result.stderr, result
    # The copied tree itself reads: the other recipe is there still.
    assert readme_command("test-command", tmp_path).stdout == recipes.of_documents(ROOT)["test-command"]
