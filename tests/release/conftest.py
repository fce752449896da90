# SPDX-License-Identifier: MIT
"""The release folder that scripts/release.sh wrote (MKBCRYPT_RELEASE_DIR),
and what it must hold: each architecture that the test command built
(MKBCRYPT_ARCHITECTURES), named after the release's version
(MKBCRYPT_VERSION) of the source tree (MKBCRYPT_SOURCE_DIR)."""
import dataclasses
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import tempfile
import time

import pytest

import architectures
from openpgp import fingerprints

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
RELEASE = pathlib.Path(os.environ.get("MKBCRYPT_RELEASE_DIR", ""))
ARCHITECTURES = os.environ.get("MKBCRYPT_ARCHITECTURES", "").split()
# The release's version (MKBCRYPT_VERSION): the one this commit cut, or a snapshot's name; and the version
# that CMakeLists.txt names.
VERSION = os.environ.get("MKBCRYPT_VERSION", "")
PROJECT_VERSION = re.search(r"^project\(mkbcrypt VERSION ([0-9.]+) ", (SOURCE / "CMakeLists.txt").read_text(),
                            re.MULTILINE).group(1) if (SOURCE / "CMakeLists.txt").is_file() else ""


@dataclasses.dataclass(frozen=True)
class Machine:
    """What an architecture's ELF header says: its class (1: 32-bit, 2: 64-bit), byte order (1: little,
    2: big), machine number, and for 32-bit ARM the float ABI flag of e_flags (0x400 hard, 0x200 soft)."""
    elf_class: int
    byte_order: int
    machine: int
    arm_float: int = 0


MACHINES = {
    "amd64": Machine(2, 1, 62), "arm64": Machine(2, 1, 183), "armel": Machine(1, 1, 40, 0x200),
    "armhf": Machine(1, 1, 40, 0x400), "i386": Machine(1, 1, 3), "mips64el": Machine(2, 1, 8),
    "ppc64el": Machine(2, 1, 21), "riscv64": Machine(2, 1, 243), "s390x": Machine(2, 2, 22),
}


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def emulator(arch: str) -> list:
    """What runs the architecture's static program here: nothing for amd64, else its qemu-user emulator."""
    if arch == "amd64":
        return []
    qemu = architectures.field(arch, "qemu")
    found = shutil.which(f"{qemu}-static") or shutil.which(qemu)
    assert found, f"{qemu}: install Debian's qemu-user-static"
    return [found]


def tarballs() -> set:
    """The release's tarballs: the source, and each architecture's."""
    return {f"mkbcrypt-{VERSION}.tar.gz"} | {f"mkbcrypt-{VERSION}-{arch}.tar.gz" for arch in ARCHITECTURES}


def source_package_files() -> set:
    """The Debian source package: the source tarball as its .orig.tar.gz, the debian tarball and the .dsc."""
    return {f"mkbcrypt_{VERSION}.orig.tar.gz", f"mkbcrypt_{VERSION}-1.debian.tar.xz", f"mkbcrypt_{VERSION}-1.dsc"}


def expected_files() -> set:
    per_architecture = {f"mkbcrypt-{VERSION}-{arch}.cdx.json" for arch in ARCHITECTURES} | \
        {f"mkbcrypt_{VERSION}_{arch}.deb" for arch in ARCHITECTURES}
    return per_architecture | tarballs() | source_package_files() | \
        {f"mkbcrypt-{VERSION}-1.x86_64.rpm", f"mkbcrypt-{VERSION}-image.tar", f"mkbcrypt-{VERSION}-image.cdx.json",
         "SHA256SUMS", "debian"} | SIGNATURE_FILES


# What a signed release holds besides: SHA256SUMS signed, each tarball's detached signature (the
# .orig.tar.gz's is the source tarball's), the public key, binary and armored, and the image's signatures.
SIGNATURE_FILES = {"SHA256SUMS.asc", "mkbcrypt-archive-keyring.pgp", "mkbcrypt-archive-keyring.asc",
                   "image-signatures", f"mkbcrypt_{VERSION}.orig.tar.gz.asc"} | {f"{name}.asc" for name in tarballs()}


@pytest.fixture(scope="session")
def release() -> pathlib.Path:
    assert (RELEASE / "SHA256SUMS").is_file(), "set MKBCRYPT_RELEASE_DIR to the folder scripts/release.sh wrote"
    assert VERSION and ARCHITECTURES, "set MKBCRYPT_VERSION, MKBCRYPT_SOURCE_DIR and MKBCRYPT_ARCHITECTURES"
    return RELEASE


@pytest.fixture(scope="session")
def commit_time() -> int:
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE, capture_output=True, text=True,
                              check=True).stdout)


def program_of(release: pathlib.Path, arch: str) -> bytes:
    """The program in the architecture's tarball."""
    with tarfile.open(release / f"mkbcrypt-{VERSION}-{arch}.tar.gz") as archive:
        return archive.extractfile(f"mkbcrypt-{VERSION}-{arch}/mkbcrypt").read()


def without_signing_key(environment: dict) -> dict:
    """The environment without the key, and without the compiler cache that the release under test may have
    compiled through: a release made with this compiles from the sources."""
    return {name: value for name, value in environment.items()
            if name not in ("SOURCE_DATE_EPOCH", "MKBCRYPT_SIGNING_KEY", "MKBCRYPT_SIGNING_PASSPHRASE_FILE",
                            "MKBCRYPT_RELEASE_COMPILER_CACHE", "CMAKE_CXX_COMPILER_LAUNCHER")}


# How the other clone's builder differs, besides its folder and the time: what it may make of the files'
# modes, of the order of a list and of a date.
OTHER_BUILDER = {"umask": 0o077, "locale": "fr_FR.UTF-8", "TZ": "Pacific/Auckland"}


def other_locale(folder: pathlib.Path) -> dict:
    """The settings of OTHER_BUILDER's locale, compiled into `folder` (localedef, from Debian's locales):
    French collation, which orders a list otherwise than C's."""
    language, charset = OTHER_BUILDER["locale"].split(".")
    subprocess.run(["localedef", "-i", language, "-f", charset, folder / OTHER_BUILDER["locale"]], check=True,
                   capture_output=True)
    return {"LOCPATH": str(folder), "LANG": OTHER_BUILDER["locale"], "LC_ALL": OTHER_BUILDER["locale"]}


@pytest.fixture(scope="session")
def clone_release(tmp_path_factory) -> tuple:
    """The release made again from another clone, in another, deeper folder, seconds later, without the
    signing key, by a builder with another umask, locale and time zone (OTHER_BUILDER): (the clone, its
    release folder, what release.sh printed)."""
    top = tmp_path_factory.mktemp("another")
    clone = top / "a" / "deeper" / "place" / "mkbcrypt"
    subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE, clone], check=True)
    (top / "locale").mkdir()
    environment = {**without_signing_key(os.environ), **other_locale(top / "locale"), "TZ": OTHER_BUILDER["TZ"]}
    time.sleep(2)  # a later time, to the second, for anything that would take the clock
    result = subprocess.run([clone / "scripts" / "release.sh", "--snapshot", top / "again"], cwd=clone,
                            env=environment, preexec_fn=lambda: os.umask(OTHER_BUILDER["umask"]),
                            capture_output=True, text=True, timeout=3600, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    # What the comparison with the release under test stands on: this one compiled from the sources.
    assert "== programs compiled from the sources" in result.stdout, result.stdout
    print(result.stdout)
    yield clone, top / "again", result.stdout
    shutil.rmtree(top)


def later_version() -> str:
    major, minor, patch = (int(part) for part in PROJECT_VERSION.split("."))
    return f"{major}.{minor}.{patch + 1}"


UNRELEASED = re.compile(r"^## Unreleased\n(.*?)(?=^## )", re.MULTILINE | re.DOTALL)


def unreleased(clone: pathlib.Path) -> list:
    """The items under Unreleased in the clone's CHANGELOG.md, each one's lines joined."""
    found = UNRELEASED.search((clone / "CHANGELOG.md").read_text())
    return [" ".join(item.split()) for item in re.split(r"^- ", found.group(1), flags=re.MULTILINE)[1:]] \
        if found else []


def set_unreleased(clone: pathlib.Path, items: list, heading: str = "## Unreleased") -> None:
    """Puts `items` under `heading` in place of the Unreleased section (or before the newest version)."""
    changelog = UNRELEASED.sub("", (clone / "CHANGELOG.md").read_text())
    section = f"{heading}\n\n" + "".join(f"- {item}\n" for item in items) + "\n"
    (clone / "CHANGELOG.md").write_text(changelog.replace("\n## ", f"\n{section}## ", 1))


def commit(clone: pathlib.Path, message: str) -> None:
    subprocess.run(["git", "-c", "user.name=Release Check", "-c", "user.email=check@example.org", "commit",
                    "--quiet", "-am", message], cwd=clone, check=True)


FINGERPRINT_FILE = pathlib.Path("packaging/signing-key-fingerprint")  # where the tree publishes its key
# The settings of a cut version's release, which may not keep their placeholders.
PUBLISHED_SETTINGS = {"MKBCRYPT_MAINTAINER": "Release Check <check@example.org>",
                      "MKBCRYPT_SOURCE_URL": "https://example.org/mkbcrypt/",
                      "MKBCRYPT_RELEASE_URL": "https://example.org/mkbcrypt/releases/"}


def cut_version(clone: pathlib.Path, version: str, date: str, fingerprint: str = "") -> None:
    """Cuts `version` in the clone as a maintainer does: the Unreleased items under a section dated `date`
    (one item at least), the version in CMakeLists.txt and the Containerfile, and the fingerprint of the key
    that signs it published, if one is given, in one commit."""
    if fingerprint:
        (clone / FINGERPRINT_FILE).write_text(f"{fingerprint}\n")
        subprocess.run(["git", "add", FINGERPRINT_FILE], cwd=clone, check=True)
    set_unreleased(clone, unreleased(clone) or ["A later version, for the checks."], f"## {version} - {date}")
    for name, form in (("CMakeLists.txt", "VERSION {} "), ("Containerfile", "ARG VERSION={}\n")):
        text = (clone / name).read_text()
        old = re.search(re.escape(form).replace(r"\{\}", r"[0-9.]+"), text).group(0)
        (clone / name).write_text(text.replace(old, form.format(version), 1))
    commit(clone, f"Cut {version}")


@pytest.fixture(scope="session")
def later_release(clone_release, release) -> pathlib.Path:
    """A later version's release, signed, made with --previous from the release under test: a throwaway
    commit in the clone cuts it, and the clone's build folders are reused."""
    clone, again, _ = clone_release
    cut_version(clone, later_version(), "2026-12-31", release_fingerprint(release))
    folder = again.parent / "later"
    environment = {**{name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"},
                   **PUBLISHED_SETTINGS}
    result = subprocess.run([clone / "scripts" / "release.sh", "--previous", release, folder], cwd=clone,
                            env=environment, capture_output=True, text=True, timeout=3600, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    return folder


def release_fingerprint(release: pathlib.Path) -> str:
    """The fingerprint of the key in the release's keyring (its primary key's, listed first)."""
    with tempfile.TemporaryDirectory() as folder:
        return fingerprints(release / "mkbcrypt-archive-keyring.pgp", pathlib.Path(folder))[0]


@dataclasses.dataclass(frozen=True)
class OtherKey:
    """A key of the same name as the release's throwaway one, but another key: an attacker's, who signs
    with it (gpg with its home), and its public keyring."""
    home: pathlib.Path
    keyring: pathlib.Path

    def gpg(self, *arguments, data: bytes = b"") -> bytes:
        return subprocess.run(["gpg", "--homedir", self.home, "--batch", "--quiet", "--pinentry-mode", "loopback",
                               "--passphrase", "", *arguments], input=data, capture_output=True, check=True).stdout


@pytest.fixture(scope="session")
def other_key(tmp_path_factory) -> OtherKey:
    home = tmp_path_factory.mktemp("other-key")
    home.chmod(0o700)
    key = OtherKey(home, home / "other.pgp")
    key.gpg("--quick-generate-key", "mkbcrypt release check <release-check@example.org>", "ed25519", "sign", "2y")
    key.keyring.write_bytes(key.gpg("--export"))
    yield key
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], check=False)


@pytest.fixture(scope="session")
def other_keyring(other_key) -> pathlib.Path:
    return other_key.keyring
