# SPDX-License-Identifier: MIT
"""The release's signatures, made with the throwaway key that
scripts/release/make_and_check.sh gives it: SHA256SUMS.asc checked by gpgv and by sqv
against the keyring that the release holds, each tarball's detached
signature and the .dsc's by gpgv, and the RPM by rpm -K with that key
imported into a database of the test's own; each refused for a changed
file, another key, or no key at all."""
import json
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import SOURCE, VERSION, tarballs
from environment import checker_environment
from openpgp import fingerprints

KEYRING = "mkbcrypt-archive-keyring.pgp"


def verifies(tool: str, keyring: pathlib.Path, signature: pathlib.Path, data: pathlib.Path) -> bool:
    command = {"gpgv": ["gpgv", "--keyring", keyring.resolve(), signature, data],
               "sqv": ["sqv", "--keyring", keyring, signature, data]}[tool]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60, check=False)
    print(f"{tool}: status {result.returncode}: {result.stdout.strip()} {result.stderr.strip()}")
    return result.returncode == 0


@pytest.mark.parametrize("tool", ["gpgv", "sqv"])
def test_sha256sums_verifies_with_the_releases_key_and_not_when_changed_or_with_another(release, tool,
                                                                                        other_keyring, tmp_path):
    keyring, signature = release / KEYRING, release / "SHA256SUMS.asc"
    assert verifies(tool, keyring, signature, release / "SHA256SUMS")
    changed = tmp_path / "SHA256SUMS"
    changed.write_text((release / "SHA256SUMS").read_text().replace(" ", "  ", 1))
    assert not verifies(tool, keyring, signature, changed)
    assert not verifies(tool, other_keyring, signature, release / "SHA256SUMS")


def test_each_tarball_and_the_dsc_verify_with_the_releases_key_and_not_when_changed(release, tmp_path):
    keyring = release / KEYRING
    for name in sorted(tarballs()) + [f"mkbcrypt_{VERSION}.orig.tar.gz"]:
        assert verifies("gpgv", keyring, release / f"{name}.asc", release / name), name
    changed = tmp_path / "changed.tar.gz"
    data = bytearray((release / f"mkbcrypt-{VERSION}.tar.gz").read_bytes())
    data[len(data) // 2] ^= 1
    changed.write_bytes(data)
    assert not verifies("gpgv", keyring, release / f"mkbcrypt-{VERSION}.tar.gz.asc", changed)
    # The .dsc's signature is inline, as Debian's tools look for it.
    dsc = release / f"mkbcrypt_{VERSION}-1.dsc"
    checked = subprocess.run(["gpgv", "--keyring", keyring.resolve(), dsc], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    changed = tmp_path / dsc.name
    changed.write_text(dsc.read_text().replace("Source: mkbcrypt", "Source: mkbcrypt2"))
    refused = subprocess.run(["gpgv", "--keyring", keyring.resolve(), changed], capture_output=True, text=True)
    assert refused.returncode != 0 and "BAD signature" in refused.stderr, refused.stderr


def test_the_armored_keyring_is_the_binary_one(release):
    binary = subprocess.run(["gpg", "--dearmor"], input=(release / "mkbcrypt-archive-keyring.asc").read_bytes(),
                            capture_output=True, check=True).stdout
    assert binary == (release / KEYRING).read_bytes()


def rpm_checks(package: pathlib.Path, database: pathlib.Path, folder: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run(["rpm", "--dbpath", database, "--checksig", "--verbose", package], capture_output=True,
                          text=True, check=False, env=checker_environment(folder))


def test_the_rpm_verifies_once_the_key_is_imported_and_not_without_it_or_when_changed(release, tmp_path):
    # Signed though the passphrase file's path holds a space and macro text (scripts/release/make_and_check.sh),
    # which rpmsign would have run, or split, had the path reached its macros.
    passphrase = os.environ["MKBCRYPT_SIGNING_PASSPHRASE_FILE"]
    assert " " in passphrase and "%(touch macro-ran)" in passphrase
    assert not (SOURCE / "macro-ran").exists()
    package = release / f"mkbcrypt-{VERSION}-1.x86_64.rpm"
    database = tmp_path / "rpmdb"
    database.mkdir()
    without = rpm_checks(package, database, tmp_path)
    assert without.returncode != 0 and "NOKEY" in without.stdout, without.stdout + without.stderr
    subprocess.run(["rpm", "--dbpath", database, "--import", release / "mkbcrypt-archive-keyring.asc"],
                   check=True, env=checker_environment(tmp_path))
    imported = rpm_checks(package, database, tmp_path)
    # scripts/release/make_and_check.sh signs with an Ed25519 key; rpm 4.18 signs its SHA-256, rpm 4.20 its SHA-512;
    # rpm 6 names the key by its fingerprint, the others by its key ID: its end.
    signed = re.search(r"Header (?:OpenPGP )?V4 EdDSA/SHA(?:256|512) [Ss]ignature, key (?:ID|fingerprint:) (\w+): OK",
                       imported.stdout)
    assert imported.returncode == 0 and signed, imported.stdout
    assert fingerprints(release / KEYRING, tmp_path)[0].endswith(signed.group(1).upper())
    assert "NOKEY" not in imported.stdout and "BAD" not in imported.stdout
    data = bytearray(package.read_bytes())
    data[-100] ^= 1  # in the payload
    changed = tmp_path / package.name
    changed.write_bytes(data)
    refused = rpm_checks(changed, database, tmp_path)
    assert refused.returncode != 0 and "BAD" in refused.stdout, refused.stdout


def test_the_image_signatures_claim_the_image_as_released_and_sign_again_to_the_same_bytes(release, commit_time,
                                                                                          tmp_path):
    # Each claim names the image as published, its digest and the release's date; signed again with the same
    # key at that date, it gives the same bytes: two releases of one commit sign alike.
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    gpg = ["gpg", "--homedir", home, "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase-file",
           os.environ["MKBCRYPT_SIGNING_PASSPHRASE_FILE"]]
    subprocess.run([*gpg, "--import", os.environ["MKBCRYPT_SIGNING_KEY"]], check=True, capture_output=True)
    created = int(re.search(r"^sec:[^:]*:[^:]*:[^:]*:[^:]*:(\d+):", subprocess.run(
        [*gpg, "--with-colons", "--list-secret-keys"], capture_output=True, text=True, check=True).stdout,
        re.MULTILINE).group(1))
    signed_at = time.strftime("%Y%m%dT%H%M%S!", time.gmtime(max(created, commit_time)))
    try:
        places = sorted((release / "image-signatures").iterdir())
        assert places
        for place in places:
            signature = (place / "signature-1").read_bytes()
            claim = subprocess.run([*gpg, "--decrypt"], input=signature, capture_output=True, check=True).stdout
            critical = json.loads(claim)["critical"]
            assert critical["identity"] == {"docker-reference": f"mkbcrypt.invalid/mkbcrypt:{VERSION}"}
            assert critical["image"]["docker-manifest-digest"] == "sha256:" + place.name.split("sha256=")[1]
            assert json.loads(claim)["optional"]["timestamp"] == commit_time
            again = subprocess.run([*gpg, "--faked-system-time", signed_at, "--sign"], input=claim,
                                   capture_output=True, check=True).stdout
            assert again == signature, place.name
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)
