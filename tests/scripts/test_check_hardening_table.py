# SPDX-License-Identifier: MIT
"""scripts/check/hardening_table.py against a small table and build facts of the test's own: a row that
agrees passes, a flag or link mode that configure did not choose fails with its line, a build without the
fact it needs fails rather than pass unchecked, and a table of another Debian release is compared nowhere
else, a skip and never a pass."""
import pathlib
import subprocess

import pytest

import environment

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
CHOSEN = {"g++": "-fstack-protector-strong -fstack-clash-protection -mbranch-protection=standard "
                 "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3",
          "clang": "-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3"}
ROW = "| arm64 | 64-bit little-endian | {link} | `{gxx}` | none | under qemu-user |"


def this_release() -> str:
    release = environment.debian_release()
    if not release:
        pytest.skip("a Debian release with a VERSION_ID (testing has none), to compare a table on")
    return release


@pytest.mark.parametrize("case", ["agrees", "a flag", "the link mode", "a missing fact", "another release"])
def test_the_table_is_what_configure_chose(case, tmp_path):
    release = this_release()
    for name, compiler in (("cross-arm64", "g++"), ("cross-arm64-clang", "clang")):
        (tmp_path / name).mkdir()
        flags = "" if case == "a missing fact" and compiler == "clang" else \
            f"hardening_compile_flags={CHOSEN[compiler]}\n"
        (tmp_path / name / "build-facts.txt").write_text(f"c_library=glibc\nlink_mode=static-pie\n{flags}"
                                                         f"hardening_link_flags=-Wl,-z,relro -Wl,-z,noexecstack\n")
    gxx = "-fstack-clash-protection" if case == "a flag" else "-fstack-clash-protection -mbranch-protection=standard"
    link = "static" if case == "the link mode" else "static PIE"
    table_release = str(int(release) + 1) if case == "another release" else release
    document = tmp_path / "hardening.md"
    document.write_text(f"{ROW.format(link=link, gxx=gxx)}\n\nThe table is Debian {table_release}'s.\n")
    result = subprocess.run(["python3", SCRIPTS / "check" / "hardening_table.py", tmp_path, document],
                            capture_output=True, text=True, check=False)
    expected = {
        "agrees": (0, "1 rows, 0 disagree"),
        "a flag": (1, "arm64, g++: the table says -fstack-clash-protection; configure chose "
                      "-fstack-clash-protection -mbranch-protection=standard"),
        "the link mode": (1, "arm64: the table says static; configure chose static-pie"),
        "a missing fact": (1, f"{tmp_path / 'cross-arm64-clang' / 'build-facts.txt'} has no hardening_compile_flags="),
        # Compared nothing: status 77, which scripts/run/results.py records as a skip with this reason.
        "another release": (77, f"the tables are Debian {table_release}'s, and this is Debian {release}: "
                                "compared nothing here"),
    }[case]
    assert result.returncode == expected[0] and expected[1] in result.stdout + result.stderr, \
        result.stdout + result.stderr
