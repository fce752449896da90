# SPDX-License-Identifier: MIT
"""scripts/check/figures.py on the versions of Debian's packages: a document that names another version than
the one installed fails, one for another Debian release is left for that release, and one that agrees
passes. dpkg itself is the package, installed wherever the check runs."""
import pathlib
import re
import subprocess

import pytest

import environment

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def this_release() -> str:
    release = environment.debian_release()
    if not release:
        pytest.skip("a Debian release with a VERSION_ID (testing has none), to compare a version on")
    return release


def check(tmp_path: pathlib.Path, stated: str, release: str) -> subprocess.CompletedProcess:
    (tmp_path / "doc").mkdir()
    (tmp_path / "notes.md").write_text(f"Built with dpkg {stated} here.\n")
    (tmp_path / "doc" / "figures.tsv").write_text(
        f"notes.md\twith dpkg ([\\d.]+) here\tpackage dpkg@{release} ^(?:\\d+:)?(\\d+\\.\\d+\\.\\d+)\n")
    return subprocess.run(["python3", SCRIPTS / "check" / "figures.py", tmp_path / "doc" / "figures.tsv"],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize("case", ["agrees", "another version", "another release"])
def test_a_package_version_is_compared_on_its_own_release_only(case, tmp_path):
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "dpkg"], capture_output=True, text=True,
                               check=True).stdout
    version = re.match(r"(\d+\.\d+\.\d+)", installed).group(1)
    release = this_release()
    stated = "0.0.1" if case == "another version" else version
    result = check(tmp_path, stated, str(int(release) + 1) if case == "another release" else release)
    expected = {
        "agrees": (0, "1 figures, 0 disagree with their sources\n"),
        "another version": (1, "1 figures, 1 disagree with their sources\n"),
        "another release": (0, "0 figures, 0 disagree with their sources; 1 versions of packages that are not "
                               "here, not compared\n"),
    }[case]
    assert (result.returncode, result.stdout.split("check_figures: ")[-1]) == expected, result.stdout
    if case == "another version":
        assert f"notes.md: states 0.0.1 where dpkg@{release} gives {version}" in result.stdout
