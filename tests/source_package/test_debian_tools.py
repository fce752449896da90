# SPDX-License-Identifier: MIT
"""Debian's own tools on the release's source package (conftest.py): sbuild
with the tests and under nocheck, lintian, blhc, autopkgtest, piuparts, two
builds giving one .deb, and uscan finding and checking the release."""
import hashlib
import pathlib
import re
import subprocess

import pytest

from conftest import RELEASE, TESTS_CONTROL, VERSION, declared_tests
from consumers import CONSUMERS
from loopback import served
from openpgp import fingerprints

# What lintian -I -E --pedantic still says of the package, and why each is left.
LINTIAN_LEFT = {
    "W: mkbcrypt: initial-upload-closes-no-bugs":
        "a Debian upload closes the ITP bug that its maintainer files; upstream's own packaging has none to close",
    "I: mkbcrypt: hardening-no-fortify-functions [usr/bin/mkbcrypt]":
        "the program calls none of the C library's fortifiable functions (tests/hardening checks the calls it "
        "makes); every other hardening flag is in the build, and blhc finds none missing",
}


def lintian_tags(output: str) -> list:
    """The tags of lintian's run after the build, as sbuild's log gives them."""
    _, _, after = output.partition("Running lintian...")
    assert after, "sbuild ran no lintian"
    tags = [line for line in after.splitlines() if re.match(r"^[EWIPXNO]: mkbcrypt", line)]
    return [re.sub(r" \[usr/share/doc/mkbcrypt/changelog\.Debian\.gz:\d+\]$", "", tag) for tag in tags]


def test_sbuild_builds_it_with_its_tests_in_a_clean_root(checks):
    build = checks["tests"]
    assert build.run.status == 0, build.run.output[-5000:]
    ran = re.search(r"100% tests passed, 0 tests failed out of (\d+)", build.run.output)
    assert ran and int(ran.group(1)) > 10, "the build ran no tests"
    # Under nocheck none of the tests' build dependencies is installed: <!nocheck> marks each.
    nocheck = checks["nocheck"]
    assert nocheck.run.status == 0, nocheck.run.output[-5000:]
    assert "tests passed" not in nocheck.run.output
    for only_for_tests in ("googletest", "python3-pytest", "strace"):
        assert f"Setting up {only_for_tests} " in build.run.output
        assert f"Setting up {only_for_tests} " not in nocheck.run.output, only_for_tests


def test_the_build_with_tests_and_the_one_without_give_the_same_package(checks):
    # Two builds, each in a build folder that sbuild names at random, at another time.
    tests, nocheck = (hashlib.sha256(checks[kind].package().read_bytes()).hexdigest() for kind in ("tests", "nocheck"))
    assert tests == nocheck


def test_lintian_says_nothing_but_what_is_explained(checks):
    tags = lintian_tags(checks["tests"].run.output)
    assert sorted(set(tags) - set(LINTIAN_LEFT)) == [], "tags that no reason explains"
    assert sorted(set(LINTIAN_LEFT) - set(tags)) == [], "reasons for tags that lintian no longer gives"


def test_blhc_finds_every_hardening_flag_in_the_build_log(checks, tmp_path):
    log = tmp_path / "build.log"
    log.write_text(checks["tests"].run.output)
    checked = subprocess.run(["blhc", "--all", str(log)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (0, ""), checked.stdout + checked.stderr


def test_autopkgtest_passes_each_test_of_the_package(checks):
    verdicts = {}
    for run in checks["autopkgtest"].values():
        summary = run.output.rpartition("@@@@@@@@@@@@@@@@@@@@ summary")[2]
        verdicts |= dict(re.findall(r"^(\S+)\s+(PASS|FAIL|SKIP|FLAKY)\b", summary, re.MULTILINE))
        assert run.status == 0, run.output[-5000:]
    assert verdicts == dict.fromkeys(declared_tests(), "PASS")


def test_the_consumers_test_depends_on_what_each_consumer_needs():
    # The consumers and the packages they need are tests/interop/consumers.py's; the control file names them
    # again, for autopkgtest to install.
    stanza = TESTS_CONTROL.read_text().split("Tests: consumers", 1)[1]
    depends = {name.strip() for name in re.search(r"^Depends:(.*?)(?=^\S)", stanza, re.MULTILINE | re.DOTALL)
               .group(1).split(",") if name.strip()}
    needed = {package for consumer in CONSUMERS for package in consumer.needs.values()}
    # What the suite itself imports or runs besides: pytest, bcrypt and passlib, and Crypt::Eksblowfish for perl.
    imported = {"python3", "python3-bcrypt", "python3-pytest", "python3-passlib", "libcrypt-eksblowfish-perl"}
    assert depends == {"mkbcrypt"} | needed | imported


def test_piuparts_installs_and_purges_it_cleanly(checks):
    # No release of Debian holds mkbcrypt, so there is no earlier version for piuparts to upgrade from.
    run = checks["piuparts"]
    assert run.status == 0 and "PASS: Installation and purging test." in run.output, run.output[-5000:]


def uscan(source: pathlib.Path, published: pathlib.Path, downloads: pathlib.Path) -> tuple:
    """uscan in the unpacked source, its watch file pointed at `published` served on loopback: (status,
    what it said)."""
    with served(published) as address:
        watch = source / "debian" / "watch"
        text = watch.read_text()
        where = re.search(r"^\s+(\S+) mkbcrypt-", text, re.MULTILINE).group(1)
        watch.write_text(text.replace(where, f"{address}/"))
        downloads.mkdir()
        found = subprocess.run(["uscan", "--no-conf", "--verbose", "--download-current-version",
                                f"--destdir={downloads}"], capture_output=True, text=True, cwd=source)
    return found.returncode, found.stdout + found.stderr


def test_uscan_finds_the_release_and_says_its_signature_is_good(source_package, tmp_path):
    if not (RELEASE / f"mkbcrypt-{VERSION}.tar.gz.asc").is_file():
        pytest.skip("the release is unsigned: uscan checks the tarball's signature")
    unpacked = tmp_path / "source"
    extracted = subprocess.run(["dpkg-source", "--require-strong-checksums", "-x", str(source_package),
                                str(unpacked)], capture_output=True, text=True, cwd=tmp_path)
    assert extracted.returncode == 0, extracted.stdout + extracted.stderr
    tarball = f"mkbcrypt-{VERSION}.tar.gz"
    status, said = uscan(unpacked, RELEASE, tmp_path / "downloads")
    # gpgv says "Good signature" (Debian 12); sqv, which later uscan runs, names the key that signed.
    fingerprint = fingerprints(RELEASE / "mkbcrypt-archive-keyring.pgp", tmp_path)[0]
    assert status == 0 and ("Good signature" in said or re.search(rf"^\S+ {fingerprint} ", said, re.MULTILINE)), said
    fetched = tmp_path / "downloads" / f"mkbcrypt_{VERSION}.orig.tar.gz"
    assert fetched.read_bytes() == (RELEASE / tarball).read_bytes(), said
    # The control: a tarball changed by one byte is refused, with the same signature beside it.
    changed = tmp_path / "changed"
    changed.mkdir()
    data = bytearray((RELEASE / tarball).read_bytes())
    data[len(data) // 2] ^= 1
    (changed / tarball).write_bytes(data)
    (changed / f"{tarball}.asc").write_bytes((RELEASE / f"{tarball}.asc").read_bytes())
    status, said = uscan(unpacked, changed, tmp_path / "refused")
    assert status != 0 and not (tmp_path / "refused" / f"mkbcrypt_{VERSION}.orig.tar.gz").exists(), said
    assert "signature" in said.lower() and "Successfully downloaded upstream package" in said, said
