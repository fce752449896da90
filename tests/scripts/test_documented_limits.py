# SPDX-License-Identifier: MIT
"""doc/testing.md's table of resource limits states what tests/faults/test_limits.py holds mkbcrypt to:
each case of the test has its row, and the row's verdicts for the static glibc program and the musl one
are among those the test allows for that build."""
import pathlib
import re

import test_limits  # tests/faults/, which pytest.ini puts on the path

ROOT = pathlib.Path(__file__).resolve().parents[2]

# How the document words an ending, and how the test names it.
WORDING = {"hash": "hash", "SIGSEGV": "killed by SIGSEGV", "status 2": "status 2", "status 127": "status 127"}


def documented_rows() -> dict:
    text = (ROOT / "doc" / "testing.md").read_text()
    table = text[text.index("| limit | mkbcrypt | mkbcrypt on musl | mkpasswd |"):].split("\n\n")[0]
    rows = {}
    for line in table.splitlines()[2:]:
        name, glibc, musl, _ = (cell.strip() for cell in line.strip().strip("|").split("|"))
        rows[name] = (glibc, musl if musl != "the same" else glibc)
    return rows


def ending(verdict: str) -> str:
    found = re.match(r"(hash|SIGSEGV|status \d+)", verdict)
    assert found, f"a verdict that names no ending: {verdict!r}"
    return WORDING[found.group(1)]


def test_each_limit_case_has_its_row_and_the_rows_state_what_the_test_allows():
    rows = documented_rows()
    for name, _, _, allowed in test_limits.CASES:
        documented = [row for row in rows if row == name or row.startswith(f"{name} (")]
        assert len(documented) == 1, f"doc/testing.md has no row for the case {name!r}"
        glibc, musl = rows[documented[0]]
        assert ending(glibc) in allowed[0], f"{name}: the table says {glibc!r}; the test allows {allowed[0]}"
        assert ending(musl) in allowed[2], f"{name}: the table says {musl!r} on musl; the test allows {allowed[2]}"
