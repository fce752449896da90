# SPDX-License-Identifier: MIT
"""What configure chose for a build, as it wrote it: build-facts.txt in the build folder
(cmake/build_facts.cmake), one key=value a line, the keys that doc/testing.md lists. A line is split at its
first "=" alone, so that a value (a list of flags) may hold spaces and "=". It is the file's one reader:
scripts/lib/build_facts.sh asks it for the shell scripts. Configure's printed lines are for people, and
nothing reads them."""
import os
import pathlib
import re

FILE_NAME = "build-facts.txt"
LINE = re.compile(r"([a-z][a-z0-9_]*)=(.*)")


class BuildFacts(dict):
    """The facts of one build: a key that the file lacks is an error that names the file and the key, not
    an empty value that a check would go on with."""

    def __init__(self, path: pathlib.Path, facts: dict):
        super().__init__(facts)
        self.path = path

    def __missing__(self, key):
        raise KeyError(f"{self.path} has no {key}= line (configure writes it: cmake/build_facts.cmake)")


def read(build_dir) -> BuildFacts:
    """The facts of the build in `build_dir`; refuses a missing file, and a line that is no new key=value."""
    path = pathlib.Path(build_dir) / FILE_NAME
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no such file (configure writes it)")
    facts = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = LINE.fullmatch(line)
        if not match or match.group(1) in facts:
            raise ValueError(f"{path}:{number}: not a key=value line of a key of its own: {line!r}")
        facts[match.group(1)] = match.group(2)
    return BuildFacts(path, facts)


# The folder whose facts are those of the program under test, where the program is in no build folder (the
# installed program, in the package's DEP-8 tests, which configure the source as the package was built).
FACTS_VARIABLE = "MKBCRYPT_BUILD_FACTS"


def of_the_program() -> BuildFacts:
    """The facts of the build of the program under test (MKBCRYPT): those of its build folder, or of the
    folder that MKBCRYPT_BUILD_FACTS names."""
    folder = os.environ.get(FACTS_VARIABLE)
    if not folder:
        assert os.environ.get("MKBCRYPT"), "set MKBCRYPT to the program under test"
        folder = pathlib.Path(os.environ["MKBCRYPT"]).parent
    return read(folder)


if __name__ == "__main__":  # build_facts.py BUILD-FOLDER KEY: the value, for the shell scripts (build_fact)
    import sys
    try:
        print(read(sys.argv[1])[sys.argv[2]])
    except (OSError, KeyError, ValueError) as error:
        sys.exit(f"build_fact: {error.args[0] if isinstance(error, KeyError) else error}")
