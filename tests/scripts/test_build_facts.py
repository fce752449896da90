# SPDX-License-Identifier: MIT
"""The two readers of a build's facts, the shell scripts' (scripts/lib/build_facts.sh) and the tests'
(scripts/lib/build_facts.py), on one file: each gives a value whole, spaces and "=" included, and refuses a key
or a file that is missing, naming it, where an empty value would let a check go on unchecked."""
import pathlib
import subprocess

import pytest

import build_facts

LIBRARY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lib" / "build_facts.sh"
FLAGS = "-fstack-protector-strong -mbranch-protection=standard -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3"


def shell(folder: pathlib.Path, key: str) -> tuple:
    """(status, value, error) of build_fact, as a script under set -e calls it."""
    result = subprocess.run(["bash", "-c", 'set -euo pipefail; source "$1"; value=$(build_fact "$2" "$3"); '
                             'printf "%s" "$value"', "bash", LIBRARY, folder, key],
                            capture_output=True, text=True, timeout=60, check=False)
    return result.returncode, result.stdout, result.stderr


def python(folder: pathlib.Path, key: str) -> tuple:
    try:
        return 0, build_facts.read(folder)[key], ""
    except (KeyError, FileNotFoundError) as error:
        return 1, "", str(error)


# (key, the value, or None and the words of the refusal); "link" is a prefix of a key the file has.
CASES = [
    ("hardening_compile_flags", FLAGS, None),
    ("build_type", "", None),
    ("link", None, "has no link= line"),
    ("optimised", None, "has no optimised= line"),
]


@pytest.mark.parametrize("reader", [shell, python], ids=["shell", "python"])
@pytest.mark.parametrize("key, value, refusal", CASES, ids=[case[0] for case in CASES])
def test_each_reader_gives_the_whole_value_or_refuses_with_the_file_and_key(reader, key, value, refusal, tmp_path):
    path = tmp_path / "build-facts.txt"
    path.write_text(f"build_type=\nlink_mode=static-pie\nhardening_compile_flags={FLAGS}\n"
                    f"version=1.1.0.git3.0123456789ab\n")
    status, got, error = reader(tmp_path, key)
    if refusal is None:
        assert (status, got, error) == (0, value, "")
    else:
        assert status != 0 and got == "" and str(path) in error and refusal in error, (status, got, error)


@pytest.mark.parametrize("reader", [shell, python], ids=["shell", "python"])
def test_each_reader_refuses_a_build_without_facts(reader, tmp_path):
    status, got, error = reader(tmp_path, "link_mode")
    assert status != 0 and got == "" and str(tmp_path / "build-facts.txt") in error, (status, got, error)
