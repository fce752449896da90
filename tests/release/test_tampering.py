# SPDX-License-Identifier: MIT
"""The routes by which a user takes the release, run as doc/packaging.md
gives them (each after its check of the key), on what a user fetched, each
row with one tampering and the refusal it must get; and the publisher's
route, a release made from an earlier one (--previous), refused for an
earlier release that does not check. The routes through apt and through a
registry are served ones, in test_apt.py and test_image.py."""
import io
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time

import bcrypt
import pytest

import recipes
from conftest import PROJECT_VERSION, SOURCE, VERSION, release_fingerprint, sha256
from environment import checker_environment
from openpgp import fingerprints

PASSWORD = "correct horse battery staple"


def route(*names: str) -> str:
    """The recipes of doc/packaging.md, in order, as one script that stops at the first failure, for this
    release's files: the documents name the version this tree cut, a snapshot's files the snapshot."""
    found = recipes.of_documents(SOURCE)
    script = "set -e\n" + "".join(found[name] for name in names)
    return script.replace(f"{PROJECT_VERSION}-", f"{VERSION}-") if VERSION != PROJECT_VERSION else script


def fetched(release: pathlib.Path, folder: pathlib.Path, names: list) -> pathlib.Path:
    """A folder that holds what a user fetched of the release: each of `names`, a copy they may change."""
    folder.mkdir()
    for name in names:
        shutil.copy(release / name, folder / name)
    return folder


def run(script: str, folder: pathlib.Path, fingerprint: str) -> subprocess.CompletedProcess:
    """The script in `folder` as a user runs it, with the fingerprint the project publishes and a password."""
    result = subprocess.run(["sh", "-c", script], cwd=folder, capture_output=True, timeout=120, check=False,
                            env={**checker_environment(folder), "fingerprint": fingerprint, "pw": PASSWORD})
    print(f"status {result.returncode}\n{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result


def resigned(other_key, data: bytes) -> bytes:
    return other_key.gpg("--armor", "--detach-sign", data=data)


def evil_tarball(name: str) -> bytes:
    """A tarball of the release's name whose program is an attacker's."""
    program = b"#!/bin/sh\necho attacker\n"
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        member = tarfile.TarInfo(f"{name.removesuffix('.tar.gz')}/mkbcrypt")
        member.size, member.mode = len(program), 0o755
        archive.addfile(member, io.BytesIO(program))
    return buffer.getvalue()


def replace_program(folder: pathlib.Path, tarball: str, other_key, keyring: bytes) -> None:
    """Every file an attacker's: the tarball, SHA256SUMS to match, signed by their key, and `keyring`."""
    (folder / tarball).write_bytes(evil_tarball(tarball))
    sums = (folder / "SHA256SUMS").read_text().splitlines()
    (folder / "SHA256SUMS").write_text("".join(
        f"{sha256((folder / tarball).read_bytes())}  {tarball}\n" if line.endswith(f"  {tarball}") else line + "\n"
        for line in sums))
    (folder / "SHA256SUMS.asc").write_bytes(resigned(other_key, (folder / "SHA256SUMS").read_bytes()))
    (folder / "mkbcrypt-archive-keyring.pgp").write_bytes(keyring)


def flip_a_byte(path: pathlib.Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(data)


TARBALL = f"mkbcrypt-{VERSION}-amd64.tar.gz"
# The program from the release's tarball: how what was fetched is changed.
PROGRAM_TAMPERINGS = {
    "nothing": lambda folder, release, other: None,
    "the tarball": lambda folder, release, other: flip_a_byte(folder / TARBALL),
    "the tarball and SHA256SUMS": lambda folder, release, other: (
        flip_a_byte(folder / TARBALL),
        (folder / "SHA256SUMS").write_text((folder / "SHA256SUMS").read_text().replace(
            sha256((release / TARBALL).read_bytes()), sha256((folder / TARBALL).read_bytes())))),
    "every file, the key another": lambda folder, release, other: replace_program(
        folder, TARBALL, other, other.keyring.read_bytes()),
    "every file, another key added to the keyring": lambda folder, release, other: replace_program(
        folder, TARBALL, other, (release / "mkbcrypt-archive-keyring.pgp").read_bytes() + other.keyring.read_bytes()),
}


@pytest.mark.parametrize("tampering", PROGRAM_TAMPERINGS)
def test_the_program_route_runs_only_the_releases_program(release, other_key, tampering, tmp_path):
    folder = fetched(release, tmp_path / "fetched", [TARBALL, "SHA256SUMS", "SHA256SUMS.asc",
                                                      "mkbcrypt-archive-keyring.pgp"])
    PROGRAM_TAMPERINGS[tampering](folder, release, other_key)
    result = run(route("release-key", "release-program"), folder, release_fingerprint(release))
    if tampering == "nothing":
        assert result.returncode == 0
        checked, hashed = result.stdout.rsplit(b"\n", 1)
        assert f"{TARBALL}: OK".encode() in checked.splitlines() and b"FAILED" not in checked
        assert bcrypt.checkpw(PASSWORD.encode(), hashed) and not bcrypt.checkpw(b"", hashed)
    else:
        assert result.returncode != 0 and not (folder / TARBALL.removesuffix(".tar.gz")).exists()
        assert b"$2a$" not in result.stdout and b"attacker" not in result.stdout
    if tampering.startswith("every file"):
        found = fingerprints(other_key.keyring, tmp_path)[0]
        assert b"the keyring holds: " in result.stdout and found.encode() in result.stdout, \
            "the key check names the key it found"


RPM = f"mkbcrypt-{VERSION}-1.x86_64.rpm"


def remove_rpm_signature(folder: pathlib.Path) -> None:
    subprocess.run(["rpmsign", "--delsign", folder / RPM], check=True, capture_output=True,
                   env=checker_environment(folder))


RPM_TAMPERINGS = {
    "nothing": lambda folder: None,
    "its signature removed": remove_rpm_signature,
    "a byte of the payload": lambda folder: flip_a_byte(folder / RPM),
}


@pytest.mark.parametrize("tampering", RPM_TAMPERINGS)
def test_the_rpm_route_takes_only_the_package_the_key_signed(release, tampering, tmp_path):
    folder = fetched(release, tmp_path / "fetched", [RPM, "mkbcrypt-archive-keyring.pgp",
                                                      "mkbcrypt-archive-keyring.asc"])
    RPM_TAMPERINGS[tampering](folder)
    (folder / "rpmdb").mkdir()
    script = route("release-key", "rpm-check").replace("rpm ", f"rpm --dbpath {folder / 'rpmdb'} ")
    result = run(script, folder, release_fingerprint(release))
    said = result.stdout.decode()
    if tampering == "nothing":
        assert result.returncode == 0 and "signatures OK" in said, said
    else:
        assert result.returncode != 0 and "NOT OK" in said, said


DSC = f"mkbcrypt_{VERSION}-1.dsc"
DEBIAN_TARBALL = f"mkbcrypt_{VERSION}-1.debian.tar.xz"


def signed_by_another(folder: pathlib.Path, other_key) -> None:
    """The .dsc re-made and signed by another key, as by one who built the package with their own."""
    text = (folder / DSC).read_text()
    body = text.split("\n\n", 1)[1].split("\n-----BEGIN PGP SIGNATURE-----")[0] + "\n"
    (folder / DSC).write_bytes(other_key.gpg("--clearsign", data=body.replace("Maintainer: ", "Maintainer: x", 1).encode()))


SOURCE_TAMPERINGS = {
    "nothing": lambda folder, other: None,
    "a field of the .dsc": lambda folder, other: (folder / DSC).write_text(
        (folder / DSC).read_text().replace("Source: mkbcrypt", "Source: mkbcrypt2", 1)),
    "the debian tarball": lambda folder, other: flip_a_byte(folder / DEBIAN_TARBALL),
    "the .dsc re-made, signed by another key": signed_by_another,
}


@pytest.mark.parametrize("tampering", SOURCE_TAMPERINGS)
def test_the_source_package_route_unpacks_only_what_the_key_signed(release, other_key, tampering, tmp_path):
    folder = fetched(release, tmp_path / "fetched", [DSC, DEBIAN_TARBALL, f"mkbcrypt_{VERSION}.orig.tar.gz",
                                                      f"mkbcrypt_{VERSION}.orig.tar.gz.asc",
                                                      "mkbcrypt-archive-keyring.pgp"])
    SOURCE_TAMPERINGS[tampering](folder, other_key)
    result = run(route("release-key", "source-package-check"), folder, release_fingerprint(release))
    unpacked = folder / f"mkbcrypt-{VERSION}"
    if tampering == "nothing":
        assert result.returncode == 0 and (unpacked / "debian" / "control").is_file()
    else:
        assert result.returncode != 0 and not unpacked.exists()


def earlier_release(release: pathlib.Path, folder: pathlib.Path) -> pathlib.Path:
    """The release as a publisher takes it from a mirror: its files, and a copy of its apt repository."""
    folder.mkdir()
    for path in release.iterdir():
        if path.name == "debian":
            shutil.copytree(path, folder / "debian")
        else:
            (folder / path.name).symlink_to(path)
    return folder


def pool_package_changed(folder: pathlib.Path, other_key) -> None:
    package = next((folder / "debian/pool/main/m/mkbcrypt").glob("*_amd64.deb"))
    package.write_bytes(package.read_bytes() + b"\n")


def signed_by_another_key(folder: pathlib.Path, other_key) -> None:
    (folder / "SHA256SUMS.asc").unlink()
    (folder / "SHA256SUMS.asc").write_bytes(resigned(other_key, (folder / "SHA256SUMS").read_bytes()))


# The earlier release given to --previous, how it differs from the release under test, the new release's
# date (seconds after the earlier one's), and what the refusal says.
PREVIOUS_TAMPERINGS = {
    "a package in the pool changed": (pool_package_changed, 1, "is not the file that"),
    "SHA256SUMS signed by another key": (signed_by_another_key, 1, "no good signature of the release's key"),
    "nothing, the new release dated the same": (lambda folder, other: None, 0, "not later than the earlier one's"),
    "nothing, the new release of the same version": (lambda folder, other: None, 1, f"already holds {VERSION}"),
}


@pytest.mark.parametrize("tampering", PREVIOUS_TAMPERINGS)
def test_a_release_takes_nothing_from_an_earlier_one_that_does_not_check(release, commit_time, other_key, tampering,
                                                                         tmp_path):
    change, later, refusal = PREVIOUS_TAMPERINGS[tampering]
    previous = earlier_release(release, tmp_path / "previous")
    change(previous, other_key)
    result = subprocess.run([SOURCE / "scripts" / "release.sh", "--snapshot", "--previous", previous, tmp_path / "out"],
                            capture_output=True, text=True, timeout=300, check=False,
                            env={**os.environ, "SOURCE_DATE_EPOCH": str(commit_time + later), "TMPDIR": str(tmp_path)})
    assert result.returncode == 2 and refusal in result.stderr, result.stdout + result.stderr
    assert not (tmp_path / "out").exists()
    assert not list(tmp_path.glob("mkbcrypt-release-*")), "its work folder is removed"


def test_a_release_killed_outright_leaves_no_key_and_no_agent(release, tmp_path):
    # Killed, with every process of its group, once it holds the key in a keyring of its own; the builds
    # have not started, so nothing of the tree's is left half written. Its TMPDIR is short, for the keyring
    # to be in its work folder (a long one puts it in /tmp, for the agent's socket).
    temporary = pathlib.Path(tempfile.mkdtemp(prefix="mkbcrypt-kill-", dir="/tmp"))
    process = subprocess.Popen([SOURCE / "scripts" / "release.sh", "--snapshot", tmp_path / "out"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
                               env={**os.environ, "TMPDIR": str(temporary)})
    said = ""
    try:
        try:
            for line in process.stdout:
                said += line
                if line.startswith("== signed by"):
                    break
            work, = temporary.glob("mkbcrypt-release-*")
            assert list((work / "gnupg" / "private-keys-v1.d").iterdir()), "the key is in the run's keyring"
            assert agents(work), "its agent runs"
        finally:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        # Within 30 s, on a machine whose two cores other checks keep busy; it takes well under one alone.
        for _ in range(150):
            if not list(temporary.iterdir()) and not agents(work):
                break
            time.sleep(0.2)
        assert not list(temporary.iterdir()) and not agents(work), said
    finally:
        shutil.rmtree(temporary)


def agents(work: pathlib.Path) -> list:
    """The gpg-agents whose home is in the release's work folder."""
    found = subprocess.run(["pgrep", "-f", f"gpg-agent.*{work}"], capture_output=True, text=True, check=False)
    return found.stdout.split()
