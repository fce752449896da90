# SPDX-License-Identifier: MIT
"""The release as a distribution takes it: Debian's reprotest builds the commit twice, the second time with
every variation of the builder that this machine allows, and the programs and packages come out the same;
the RPM passes rpmlint and runs, and the source tarball holds exactly the tracked tree and builds."""
import functools
import hashlib
import os
import pathlib
import shlex
import shutil
import subprocess
import tarfile

import pytest

import recipes
from conftest import run
from environment import checker_environment, skip_for_environment
from hashes_its_argument import assert_hashes_its_argument

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
VERSION = os.environ.get("MKBCRYPT_VERSION", "")
PACKAGER = "Release Check <release-check@example.org>"
# What reprotest can vary between the two builds, by its own names.
VARIATIONS = ("environment", "build_path", "kernel", "aslr", "num_cpus", "time", "user_group", "fileordering",
              "domain_host", "home", "locales", "exec_path", "timezone", "umask")
# reprotest's own choice, et_EE.UTF-8, is not compiled on a Debian that has only C.UTF-8, and then the
# second build would run in C after all. French collation orders a list otherwise than C's.
OTHER_LOCALE = "fr_FR.UTF-8"
# The builds, as the README gives them: the program from source with its .deb (the release preset), the
# package route (the musl .deb and the RPM), the RPM with a packager of the check's own.
PRODUCTS = ("build/release/mkbcrypt", "build/release/mkbcrypt_*.deb", "build/musl/mkbcrypt",
            "build/musl/mkbcrypt_*.deb", "build/rpm/mkbcrypt", "build/rpm/mkbcrypt-*.rpm")

pytestmark = pytest.mark.skipif(not (SOURCE / ".git").exists(),
                                reason="builds the release from the project's git checkout, and this is none")


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def succeeds(argv: list) -> bool:
    return subprocess.run(argv, capture_output=True, check=False).returncode == 0


@functools.cache
def variations_out_of_reach() -> dict:
    """The variations that this account and machine do not allow, each with what it needs."""
    missing = {"user_group": "a second user that reprotest may sudo to, with sudo: the machine's accounts, "
                             "which a test does not change"}
    with_fuse = False
    if shutil.which("disorderfs") and os.access("/dev/fuse", os.R_OK | os.W_OK):
        mount = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"mkbcrypt-fuse-{os.getpid()}"
        (mount / "from").mkdir(parents=True, exist_ok=True)
        (mount / "to").mkdir(exist_ok=True)
        with_fuse = succeeds(["disorderfs", "--quiet", mount / "from", mount / "to"])
        if with_fuse:
            run(["fusermount", "-u", mount / "to"])
        shutil.rmtree(mount)
    if not with_fuse:
        missing["fileordering"] = "FUSE (/dev/fuse, disorderfs) to shuffle the order of a folder's entries"
    # reprotest, without sudo, makes the host name its own in a user namespace too, root or not; a chroot
    # allows none.
    if not succeeds(["unshare", "-r", "--uts", "true"]):
        missing["domain_host"] = "a user and UTS namespace of its own (unshare -r --uts) for another host name"
    if not succeeds(["setarch", "uname26", "true"]):
        missing["kernel"] = "personality(2) (setarch uname26) for another kernel version"
    if not succeeds(["setarch", "-R", "true"]):
        missing["aslr"] = "personality(2) (setarch -R) to turn address randomisation off"
    if len(os.sched_getaffinity(0)) < 2:
        missing["num_cpus"] = "two CPUs or more, for another number of them"
    return missing


@pytest.fixture(scope="module")
def reprotest_run(tmp_path_factory) -> tuple:
    """Clones the checkout's commit and has reprotest build it twice: (its report, the control build's
    products by pattern)."""
    top = tmp_path_factory.mktemp("reprotest")
    clone = top / "mkbcrypt"
    run(["git", "clone", "--quiet", "--no-local", SOURCE, clone])
    (top / "locale").mkdir()
    run(["localedef", "-i", OTHER_LOCALE.split(".")[0], "-f", "UTF-8", top / "locale" / OTHER_LOCALE])
    build = ("cmake --preset release && cmake --build --preset release && (cd build/release && cpack -G DEB)\n"
             + recipes.of_documents(SOURCE)["packages"].changed(
                 "cmake --preset rpm", f"cmake --preset rpm -DMKBCRYPT_MAINTAINER={shlex.quote(PACKAGER)}"))
    variations = ",".join(["+all", *(f"-{name}" for name in variations_out_of_reach()),
                           f"locales.locale={OTHER_LOCALE}"])
    # rpmbuild reads ~/.rpmmacros and keeps a package database in ~/.rpmdb: not the user's. The locale
    # comes from LOCPATH.
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    environment.update(HOME=str(top), TMPDIR=str(top), LOCPATH=str(top / "locale"))
    report = subprocess.run(["reprotest", "--no-diffoscope", "--verbosity", "1", "--store-dir", top / "store",
                             "--variations", variations, "-c", f"set -e\n{build}", clone, " ".join(PRODUCTS)],
                            cwd=top, env=environment, capture_output=True, text=True, check=False, timeout=3600)
    print(report.stdout + report.stderr)
    control = top / "store" / "control" / "source-root"
    products = {pattern: next(control.glob(pattern), None) for pattern in PRODUCTS}
    return report, products


def test_two_builds_of_one_commit_are_byte_identical(reprotest_run):
    report, products = reprotest_run
    assert report.returncode == 0 and "Reproduction successful" in report.stdout
    assert None not in products.values(), products
    for path in products.values():
        print(f"{path.name} {sha256(path)}")
    for pattern, path in products.items():
        if pattern.endswith("/mkbcrypt"):
            assert_hashes_its_argument([path])


@pytest.mark.parametrize("variation", VARIATIONS)
def test_the_second_build_varies(reprotest_run, variation):
    if variation in variations_out_of_reach():
        skip_for_environment(variations_out_of_reach()[variation])
    report, _ = reprotest_run
    experiment = next(line for line in report.stderr.splitlines() if 'build "experiment-1":' in line)
    assert f"vary {variation}" in experiment.split('build "experiment-1":')[1].strip().split(", ")
    assert f"IGNORING {variation}" not in report.stderr


def test_rpm_passes_rpmlint_and_has_sound_metadata(reprotest_run, tmp_path):
    rpm = reprotest_run[1]["build/rpm/mkbcrypt-*.rpm"]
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


def test_rpm_unpacks_to_a_working_program(reprotest_run, tmp_path):
    rpm = reprotest_run[1]["build/rpm/mkbcrypt-*.rpm"]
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
    assert files == sorted([*tracked, "VERSION"])

    # The README's build command, from the unpacked tree, which has no git: the manual page and the
    # packages carry the tarball's version.
    tree = tmp_path / "unpacked" / prefix
    assert (tree / "VERSION").read_text() == f"{version}\n"
    shutil.rmtree(tmp_path / "dist")
    run(["sh", "-c", "cmake --preset release && cmake --build --preset release && (cd build/release && cpack -G DEB)"],
        cwd=tree)
    assert_hashes_its_argument([tree / "build" / "release" / "mkbcrypt"])
    assert f'"mkbcrypt {version}"' in (tree / "build" / "release" / "mkbcrypt.1").read_text().splitlines()[1]
    assert (tree / "build" / "release" / f"mkbcrypt_{version}_amd64.deb").is_file()
