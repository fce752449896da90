#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where the analysers remember what they found clean, by a key of all that
their verdict depends on: the user's cache, as the compiler cache is, so
that a new clone of an unchanged tree, in any folder, is not checked again
(scripts/check/tidy.sh, scripts/check/shell.py). A finding is never
remembered: a verdict is remembered as an empty file named by its key. The
folder is MKBCRYPT_VERDICT_CACHE, else $XDG_CACHE_HOME/mkbcrypt/verdicts, else
~/.cache/mkbcrypt/verdicts, else build/verdicts of the tree where the home
folder cannot hold it (an account without one). MKBCRYPT_VERDICT_CACHE=off
remembers nothing: every file is checked.

  verdicts.py folder KIND   prints KIND's folder, made, or nothing when off"""
import os
import pathlib
import sys

TREE = pathlib.Path(__file__).resolve().parents[2]


def folder(kind: str):
    """KIND's folder, made; None where the cache is off."""
    setting = os.environ.get("MKBCRYPT_VERDICT_CACHE", "")
    if setting == "off":
        return None
    if setting:
        places = [pathlib.Path(setting)]
    else:
        home = os.environ.get("XDG_CACHE_HOME") or (os.path.expanduser("~/.cache") if "HOME" in os.environ else "")
        places = ([pathlib.Path(home) / "mkbcrypt" / "verdicts"] if home else []) + [TREE / "build" / "verdicts"]
    for place in places:
        try:
            (place / kind).mkdir(parents=True, exist_ok=True)
            if os.access(place / kind, os.W_OK):
                return place / kind
        except OSError:
            continue
    return None


def remembered(kind: str, key: str) -> bool:
    found = folder(kind)
    return bool(found) and (found / key).is_file()


def remember(kind: str, key: str) -> None:
    found = folder(kind)
    if found:
        (found / key).touch()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "folder":
        print("usage: verdicts.py folder KIND", file=sys.stderr)
        sys.exit(2)
    made = folder(sys.argv[2])
    if made:
        print(made)
