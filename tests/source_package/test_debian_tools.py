# SPDX-License-Identifier: MIT
"""Debian's own tools on the release's source package (conftest.py), in
unstable's roots and Debian 12's: sbuild with the tests, under noopt and
under nocheck, lintian, blhc, autopkgtest, piuparts, two builds giving one
.deb, and uscan finding and checking the release."""
import hashlib
import pathlib
import re
import subprocess

import pytest

from conftest import (BACKPORT, BUILDS, DISTRIBUTION, RELEASE, SUITES, TESTS_CONTROL, VERSION, dep8_tests_of,
                      first_of)
from consumers import ALL_CONSUMERS
from loopback import served
from openpgp import fingerprints

# What lintian -I -E --pedantic still says of the package in each suite's root, and why each is left.
ITP = ("W: mkbcrypt: initial-upload-closes-no-bugs",
       "a Debian upload closes the ITP bug that its maintainer files; upstream's own packaging has none to close")
NO_FORTIFIABLE_CALL = ("the program calls none of the C library's fortifiable functions (tests/hardening checks the "
                       "calls it makes); every other hardening flag is in the build, and blhc finds none missing")
WHAT_DEBIAN_12_NEEDS = ("unstable's default, but not Debian 12's, where the backport builds: without it, Debian "
                        "12's dpkg gives the binary package no priority, or builds it under fakeroot")
# An unsigned release's watch file checks no signature: lintian says so, as an experimental tag.
UNSIGNED = "X: mkbcrypt source: debian-watch-does-not-check-openpgp-signature [debian/watch]"
LINTIAN_LEFT = {
    BACKPORT: dict([ITP, (
        "I: mkbcrypt: hardening-no-fortify-functions [usr/bin/mkbcrypt]", NO_FORTIFIABLE_CALL), (
        "W: mkbcrypt source: newer-standards-version 4.7.4 (current is 4.6.2)",
        "the packaging follows the Policy of unstable, where it is uploaded; Debian 12's lintian knows 4.6.2")]),
    DISTRIBUTION: dict([ITP, (
        "X: mkbcrypt: hardening-no-fortify-functions [usr/bin/mkbcrypt]", NO_FORTIFIABLE_CALL), (
        "I: mkbcrypt source: older-debian-watch-file-standard 4 [debian/watch]",
        "Debian 12's uscan, which a backport's maintainer runs, reads no watch file of version 5"), (
        "P: mkbcrypt source: package-uses-old-debhelper-compat-version 13",
        "compatibility level 14 is not yet stable in Debian 12's debhelper, and a backport builds with it"), (
        "P: mkbcrypt source: redundant-priority-optional-field [debian/control:3]", WHAT_DEBIAN_12_NEEDS), (
        "P: mkbcrypt source: redundant-rules-requires-root-no-field [debian/control:20]", WHAT_DEBIAN_12_NEEDS)]),
}


def lintian_tags(output: str) -> list:
    """The tags of lintian's run after the build, as sbuild's log gives them."""
    _, _, after = output.partition("Running lintian...")
    assert after, "sbuild ran no lintian"
    tags = [line for line in after.splitlines() if re.match(r"^[EWIPXNO]: mkbcrypt", line)]
    return [re.sub(r" \[usr/share/doc/mkbcrypt/changelog\.Debian\.gz:\d+\]$", "", tag) for tag in tags]


WITH_TESTS = [name for name, (_, words) in BUILDS.items() if "nocheck" not in words]


@pytest.mark.parametrize("name", WITH_TESTS)
def test_sbuild_builds_it_with_its_tests_in_a_clean_root(checks, name):
    build = checks["builds"][name]
    assert build.run.status == 0, build.run.output[-5000:]
    ran = re.search(r"100% tests passed, 0 tests failed out of (\d+)", build.run.output)
    assert ran and int(ran.group(1)) > 10, "the build ran no tests"
    # noopt reaches the compiler: every compile is at -O0, none optimised.
    optimised = re.findall(r" -O[1-3s]\b", build.run.output)
    if "noopt" in BUILDS[name][1]:
        assert " -O0 " in build.run.output and not optimised, "noopt did not reach the compiler"
    else:
        assert optimised, "the build compiled nothing optimised"


def test_under_nocheck_none_of_the_tests_build_dependencies_is_installed(checks):
    # <!nocheck> marks each; the build with the tests is the control that installs them.
    tests, nocheck = (checks["builds"][name].run for name in (BACKPORT, f"{BACKPORT}-nocheck"))
    assert nocheck.status == 0, nocheck.output[-5000:]
    assert "tests passed" not in nocheck.output
    for only_for_tests in ("googletest", "python3-pytest", "strace"):
        assert f"Setting up {only_for_tests} " in tests.output
        assert f"Setting up {only_for_tests} " not in nocheck.output, only_for_tests


def test_the_build_with_tests_and_the_one_without_give_the_same_package(checks):
    # Two builds, each in a build folder that sbuild names at random, at another time.
    tests, nocheck = (hashlib.sha256(checks["builds"][name].package().read_bytes()).hexdigest()
                      for name in (BACKPORT, f"{BACKPORT}-nocheck"))
    assert tests == nocheck


@pytest.mark.parametrize("suite", SUITES)
def test_lintian_says_nothing_but_what_is_explained(checks, suite):
    tags = lintian_tags(checks["builds"][first_of(suite)].run.output)
    left = dict(LINTIAN_LEFT[suite])
    if not (RELEASE / f"mkbcrypt-{VERSION}.tar.gz.asc").is_file():
        left[UNSIGNED] = "the release is unsigned, so its watch file checks no signature"
    assert sorted(set(tags) - set(left)) == [], "tags that no reason explains"
    assert sorted(set(left) - set(tags)) == [], "reasons for tags that lintian no longer gives"


@pytest.mark.parametrize("suite", SUITES)
def test_blhc_finds_every_hardening_flag_in_the_build_log(checks, suite, tmp_path):
    log = tmp_path / "build.log"
    log.write_text(checks["builds"][first_of(suite)].run.output)
    checked = subprocess.run(["blhc", "--all", str(log)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (0, ""), checked.stdout + checked.stderr


@pytest.mark.parametrize("suite", SUITES)
def test_autopkgtest_passes_each_test_of_the_package(checks, suite):
    verdicts = {}
    for (of, _), run in checks["autopkgtest"].items():
        if of != suite:
            continue
        summary = run.output.rpartition("@@@@@@@@@@@@@@@@@@@@ summary")[2]
        verdicts |= dict(re.findall(r"^(\S+)\s+(PASS|FAIL|SKIP|FLAKY)\b", summary, re.MULTILINE))
        assert run.status == 0, run.output[-5000:]
    assert verdicts == dict.fromkeys(dep8_tests_of(suite), "PASS")


def depends_of(test: str) -> set:
    """The Depends of a test of packaging/debian/tests/control, each alternative group as "a | b"."""
    stanza = TESTS_CONTROL.read_text().split(f"Tests: {test}\n", 1)[1]
    field = re.search(r"^Depends:(.*?)(?=^\S)", stanza, re.MULTILINE | re.DOTALL).group(1)
    return {" ".join(part.split()) for part in field.split(",") if part.strip()}


# In the DEP-8 test, bcryptjs is Debian's, where the release has it: nodejs alone where it has not.
DEBIAN_ALTERNATIVES = {"nodejs": "node-bcryptjs | nodejs"}


@pytest.mark.parametrize("test, serves", [("consumers", False), ("servers", True)])
def test_each_consumers_test_depends_on_what_its_consumers_need(test, serves):
    # The consumers and the packages they need are tests/interop/consumers.py's; the control file names them
    # again, for autopkgtest to install: each test its own, so that each is triggered by what it checks.
    needed = {DEBIAN_ALTERNATIVES.get(package, package) for consumer in ALL_CONSUMERS if consumer.serves == serves
              for package in consumer.needs.values() if package != "npm"}
    # What the suite itself imports or runs besides: pytest, bcrypt and passlib; Crypt::Eksblowfish for perl.
    imported = {"python3", "python3-bcrypt", "python3-pytest", "python3-passlib"}
    if not serves:
        imported.add("libcrypt-eksblowfish-perl")
    assert depends_of(test) == {"mkbcrypt"} | needed | imported


def test_the_two_consumers_tests_together_check_every_consumer():
    # Each script chooses its half of the suite; together they leave none out.
    chosen = {test: re.findall(r"^export .*INTEROP_CONSUMERS=(\w+)", (TESTS_CONTROL.parent / test).read_text(), re.M)
              for test in ("consumers", "servers")}
    assert chosen == {"consumers": ["libraries"], "servers": ["servers"]}
    assert {consumer.serves for consumer in ALL_CONSUMERS} == {False, True}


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
