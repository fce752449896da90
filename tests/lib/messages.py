# SPDX-License-Identifier: MIT
"""What mkbcrypt prints on standard error, each line named once for every suite: "mkbcrypt: REASON", and for
a failed system call ": ERROR", the C library's words for it (src/main.cpp). A test that checks a line, or
works out room from its length, takes it from here."""

PREFIX = b"mkbcrypt: "
TOO_LONG = PREFIX + b"password is longer than 72 bytes\n"
NO_RANDOM = PREFIX + b"cannot read the system's secure random source"
CANNOT_WRITE = PREFIX + b"cannot write to standard output"


def line(reason: bytes, error: str = "") -> bytes:
    """The whole line of a failure: the reason, and the system error's words where there is one."""
    return reason + (b": " + error.encode() if error else b"") + b"\n"


NO_SPACE = line(CANNOT_WRITE, "No space left on device")
