# SPDX-License-Identifier: MIT
"""The release as a distribution takes it: two clean builds of the commit in
two folders at two times give the same bytes, the RPM passes rpmlint and
runs, and the source tarball holds exactly the tracked tree and builds."""
import hashlib
import os
import pathlib
import shutil
import subprocess
import tarfile
import time

import pytest

from conftest import run
from environment import checker_environment
from hashes_its_argument import assert_hashes_its_argument

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
VERSION = os.environ.get("MKBCRYPT_VERSION", "")
PACKAGER = "Release Check <release-check@example.org>"

pytestmark = pytest.mark.skipif(not (SOURCE / ".git").exists(),
                                reason="builds the release from the project's git checkout, and this is none")


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def build_release(folder: pathlib.Path) -> dict:
    """Clones the checkout's commit into `folder`, then builds and packs it: the static glibc program
    and its .deb (release preset), the dynamic program and its .rpm (rpm preset)."""
    run(["git", "clone", "--quiet", "--no-local", SOURCE, folder])
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    # rpmbuild reads ~/.rpmmacros and keeps a package database in ~/.rpmdb: not the user's.
    environment["HOME"] = str(folder.parent)
    products = {}
    for preset, generator in (("release", "DEB"), ("rpm", "RPM")):
        run(["cmake", "--preset", preset, f"-DMKBCRYPT_MAINTAINER={PACKAGER}"], cwd=folder, env=environment)
        run(["cmake", "--build", "--preset", preset, "-j", str(os.cpu_count())], cwd=folder, env=environment)
        run(["cpack", "-G", generator], cwd=folder / "build" / preset, env=environment)
        products[f"{preset} binary"] = folder / "build" / preset / "mkbcrypt"
        products[f"{generator} package"] = next((folder / "build" / preset).glob(f"*.{generator.lower()}"))
    return products


@pytest.fixture(scope="module")
def two_builds(tmp_path_factory):
    first = build_release(tmp_path_factory.mktemp("first") / "mkbcrypt")
    time.sleep(2)  # a later time, to the second, for anything that would take the clock
    second = build_release(tmp_path_factory.mktemp("second") / "elsewhere" / "src")
    return first, second


def test_two_builds_of_one_commit_are_byte_identical(two_builds):
    first, second = two_builds
    for product in first:
        print(f"{product}: {first[product].name} {sha256(first[product])} {sha256(second[product])}")
    assert {product: sha256(path) for product, path in first.items()} == \
           {product: sha256(path) for product, path in second.items()}
    for product, path in first.items():
        if product.endswith("binary"):
            assert_hashes_its_argument([path])


def test_rpm_passes_rpmlint_and_has_sound_metadata(two_builds, tmp_path):
    rpm = two_builds[0]["RPM package"]
    assert rpm.name == f"mkbcrypt-{VERSION}-1.{os.uname().machine}.rpm"
    # With the settings that an RPM distribution's own configuration gives (Debian's rpmlint has none).
    checkers = checker_environment(tmp_path)
    result = subprocess.run(["rpmlint", "-c", SOURCE / "cmake" / "rpmlint.toml", rpm], capture_output=True, text=True,
                            check=False, env=checkers)
    print(result.stdout + result.stderr)
    complaints = [line for line in result.stdout.splitlines()
                  if (": E: " in line or ": W: " in line) and ": E: no-signature" not in line]
    assert complaints == []

    query = "%{NAME}|%{VERSION}|%{RELEASE}|%{LICENSE}|%{SUMMARY}|%{PACKAGER}|%{URL}|%{DESCRIPTION}"
    fields = run(["rpm", "-qp", "--queryformat", query, rpm], env=checkers).stdout.split("|")
    assert fields[:6] == ["mkbcrypt", VERSION, "1", "MIT", "Write the bcrypt hash of a password", PACKAGER]
    assert fields[6] == "(none)"  # no home page is claimed
    assert "72-byte limit" in fields[7]
    changelog = run(["rpm", "-qp", "--changelog", rpm], env=checkers).stdout
    assert f"{PACKAGER} - {VERSION}-1" in changelog.splitlines()[0]


def test_rpm_unpacks_to_a_working_program(two_builds, tmp_path):
    rpm = two_builds[0]["RPM package"]
    archive = run(["rpm2cpio", rpm], text=False).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=archive, cwd=tmp_path, check=True)
    files = sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*") if path.is_file())
    assert files == ["usr/bin/mkbcrypt", "usr/share/doc/mkbcrypt/changelog.gz", "usr/share/doc/mkbcrypt/copyright",
                     "usr/share/man/man1/mkbcrypt.1.gz"]
    assert_hashes_its_argument([tmp_path / "usr" / "bin" / "mkbcrypt"])


def test_source_tarball_is_the_tracked_tree_and_builds(tmp_path):
    tarball = pathlib.Path(run([SOURCE / "scripts" / "dist.sh", tmp_path / "dist"], cwd=SOURCE).stdout.strip())
    # Named after the version this commit cut, or as a snapshot of it.
    version = run(["bash", "-c", "source scripts/lib/version.sh && release_version --snapshot"], cwd=SOURCE).stdout.strip()
    assert tarball.name == f"mkbcrypt-{version}.tar.gz"
    again = pathlib.Path(run([SOURCE / "scripts" / "dist.sh", tmp_path / "again"], cwd=SOURCE).stdout.strip())
    assert sha256(tarball) == sha256(again)

    prefix = f"mkbcrypt-{version}/"
    with tarfile.open(tarball) as archive:
        members = archive.getmembers()
        files = sorted(m.name.removeprefix(prefix) for m in members if not m.isdir())
        archive.extractall(tmp_path / "unpacked")
    tracked = sorted(run(["git", "ls-files"], cwd=SOURCE).stdout.splitlines())
    assert files == tracked

    # The README's build command, from the unpacked tree.
    tree = tmp_path / "unpacked" / prefix
    shutil.rmtree(tmp_path / "dist")
    run(["sh", "-c", "cmake --preset release && cmake --build --preset release"], cwd=tree)
    assert_hashes_its_argument([tree / "build" / "release" / "mkbcrypt"])
