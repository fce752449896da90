# SPDX-License-Identifier: MIT
"""scripts/release/source_package.sh on a small tarball that holds what it
reads (packaging/, doc/copyright), signed with a key made here: the debian
tarball's files get the modes of a tree, whatever the releaser's umask and
their key file's mode, and a key file that holds a secret key is refused."""
import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = "9.9.9"


def gpg(home: pathlib.Path, *arguments: str) -> bytes:
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--quiet", "--pinentry-mode", "loopback",
                           "--passphrase", "", *arguments], capture_output=True, check=True).stdout


@pytest.fixture
def signed_tarball(tmp_path) -> tuple:
    """(the tarball, its signature beside it; the key's home), the key ed25519 and fresh."""
    for tool in ("gpg", "dpkg-source"):
        if not shutil.which(tool):
            pytest.skip(f"needs {tool}")
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    gpg(home, "--quick-generate-key", "source package test <test@example.org>", "ed25519", "sign", "1d")
    tarball = tmp_path / f"mkbcrypt-{VERSION}.tar.gz"
    with tarfile.open(tarball, "w:gz") as archive:
        for name in ("packaging", "doc/copyright"):
            archive.add(ROOT / name, arcname=f"mkbcrypt-{VERSION}/{name}")
    gpg(home, "--armor", "--detach-sign", "--output", f"{tarball}.asc", str(tarball))
    return tarball, home


def make(tarball: pathlib.Path, out: pathlib.Path, key: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([ROOT / "scripts" / "release" / "source_package.sh", tarball, out, key],
                          capture_output=True, text=True, preexec_fn=lambda: os.umask(0o077),
                          env={**os.environ, "SOURCE_DATE_EPOCH": "1798848000"})


def test_the_debian_tarball_has_a_trees_modes_and_a_secret_key_is_refused(signed_tarball, tmp_path):
    tarball, home = signed_tarball
    public = tmp_path / "public.asc"
    public.write_bytes(gpg(home, "--armor", "--export"))
    public.chmod(0o600)
    made = make(tarball, tmp_path / "out", public)
    assert made.returncode == 0, made.stderr
    with tarfile.open(tmp_path / "out" / f"mkbcrypt_{VERSION}-1.debian.tar.xz") as archive:
        modes = {member.name: member.mode for member in archive.getmembers()}
    executable = {name for name, mode in modes.items() if mode & 0o111}
    assert set(modes.values()) <= {0o644, 0o755}, modes
    assert modes["debian/upstream/signing-key.asc"] == 0o644
    assert {"debian/rules", "debian/tests/hash-verified"} <= executable
    secret = tmp_path / "secret.asc"
    secret.write_bytes(gpg(home, "--armor", "--export-secret-keys"))
    refused = make(tarball, tmp_path / "refused", secret)
    assert refused.returncode == 2 and "holds a secret key" in refused.stderr, refused.stderr
    assert not (tmp_path / "refused").exists()
