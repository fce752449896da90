# SPDX-License-Identifier: MIT
"""The build under test, as CTest names it to a suite: its mkbcrypt in
MKBCRYPT and, for a cross build, the emulator that runs it (qemu-user) in
MKBCRYPT_EMULATOR, as one command line. Every suite finds them here."""
import os
import pathlib
import shlex
from typing import Optional

EMULATOR = shlex.split(os.environ.get("MKBCRYPT_EMULATOR", ""))


def named_program() -> Optional[pathlib.Path]:
    """The program that MKBCRYPT names, or None where it names none (the suites of the packages and the
    release, which test other programs)."""
    path = os.environ.get("MKBCRYPT")
    return pathlib.Path(path) if path else None


def built_program() -> pathlib.Path:
    """The built mkbcrypt; the check that asks for it fails where none is named or it cannot be run."""
    path = named_program()
    assert path and os.access(path, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    return path


def built_command() -> list:
    """The command line that starts the built mkbcrypt: its path, after the emulator in a cross build."""
    return [*EMULATOR, str(built_program())]
