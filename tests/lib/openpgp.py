# SPDX-License-Identifier: MIT
"""What an OpenPGP key file holds, as gpg lists it with no keyring of the
user's: each key's fingerprint, and whether a secret part is among them."""
import pathlib
import re
import subprocess

from environment import checker_environment


def listing(key_file: pathlib.Path, folder: pathlib.Path) -> str:
    """gpg's machine-readable listing of the keys in `key_file`; its home is a folder of the test's."""
    home = folder / "gnupg"
    home.mkdir(mode=0o700, exist_ok=True)
    return subprocess.run(["gpg", "--show-keys", "--with-colons", key_file], capture_output=True, text=True,
                          check=True, env={**checker_environment(folder), "GNUPGHOME": str(home)}).stdout


def fingerprints(key_file: pathlib.Path, folder: pathlib.Path) -> list:
    return [line.split(":")[9] for line in listing(key_file, folder).splitlines() if line.startswith("fpr:")]


def holds_secret_key(key_file: pathlib.Path, folder: pathlib.Path) -> bool:
    return bool(re.search(r"^(sec|ssb):", listing(key_file, folder), re.MULTILINE))
