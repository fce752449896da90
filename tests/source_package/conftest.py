# SPDX-License-Identifier: MIT
"""The release's Debian source package, taken as a distribution takes it:
with Debian's own tools, each in clean roots that the suite lays itself
(mmdebstrap, into a temporary folder) of the release an upload goes to,
unstable, and of Debian 12, which a backport builds on: the buildd variant
to build in, the minbase variant to install and test in.
sbuild builds the .dsc in each buildd root, all side by side, in its unshare
mode: with the tests (lintian after it, unstable's in unstable's root, as
sbuild installs lintian in the root it builds in), with the tests under
noopt, and in Debian 12's root once more under nocheck; as soon as a suite's
first package is made, autopkgtest runs the package's tests in that suite's
root (its unshare backend; the servers' test, which installs most, in a
run of its own; in Debian 12's, two of them, see dep8_tests_of), and piuparts
installs and removes the package in Debian 12's. sbuild, autopkgtest and piuparts are the machine's; each root is its
suite's own.

A snapshot mirror serves unstable's Release file past its Valid-Until
date (a week after it was made): for unstable alone that date is not
checked, in the roots and in what sbuild and autopkgtest run in them.

sbuild and autopkgtest map the root's users onto root's subordinate ids:
where /etc/subuid or /etc/subgid gives root none, a range is added for the
run and the file is put back byte for byte at its end; another run of
these checks on the machine waits meanwhile.

scripts/release/make_and_check.sh runs it beside the release checks, on the
release they check: MKBCRYPT_RELEASE_DIR, MKBCRYPT_VERSION, and
MKBCRYPT_DEBIAN_MIRROR, the mirror that the machine's apt uses."""
import contextlib
import dataclasses
import fcntl
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from environment import is_root, skip_for_environment

RELEASE = pathlib.Path(os.environ.get("MKBCRYPT_RELEASE_DIR", ""))
VERSION = os.environ.get("MKBCRYPT_VERSION", "")
MIRROR = os.environ.get("MKBCRYPT_DEBIAN_MIRROR", "")
# The distribution that the package's changelog names, as a Debian upload does, and the release a backport
# builds on. mmdebstrap's options for each: unstable's Release is past its Valid-Until (above).
DISTRIBUTION = "unstable"
BACKPORT = "bookworm"
SUITES = {BACKPORT: [], DISTRIBUTION: ['--aptopt=Acquire::Check-Valid-Until "false"']}
# Each build: its suite and the DEB_BUILD_OPTIONS words besides parallel. The first of a suite is the one that
# lintian checks and that suite's tests install.
BUILDS = {
    "bookworm": (BACKPORT, []),
    "bookworm-nocheck": (BACKPORT, ["nocheck"]),
    "bookworm-noopt": (BACKPORT, ["noopt"]),
    "unstable": (DISTRIBUTION, []),
    "unstable-noopt": (DISTRIBUTION, ["noopt"]),
}
# A subordinate range for root, where it has none: past every range that the files give.
RANGE_SIZE = 65536
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
TESTS_CONTROL = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "debian" / "tests" / "control"


@dataclasses.dataclass
class Run:
    """A tool's run: its command, status and output (both streams, in order)."""
    command: list
    status: int
    output: str


def started(command: list, log: pathlib.Path, **kwargs) -> tuple:
    """A tool started, both its streams in `log`: (command, process, log, stream)."""
    log.parent.mkdir(parents=True, exist_ok=True)
    stream = log.open("w")
    return command, subprocess.Popen(command, stdout=stream, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     **kwargs), log, stream


def finished(run: tuple) -> Run:
    command, process, log, stream = run
    process.wait()
    stream.close()
    return Run(command, process.returncode, log.read_text(errors="replace"))


@pytest.fixture(scope="session")
def source_package() -> pathlib.Path:
    """The release's .dsc."""
    assert (RELEASE / "SHA256SUMS").is_file() and VERSION, "set MKBCRYPT_RELEASE_DIR and MKBCRYPT_VERSION"
    return RELEASE / f"mkbcrypt_{VERSION}-1.dsc"


def why_no_user_namespace() -> str:
    """Empty where this process may make a user namespace; otherwise what unshare said (the kernel refuses
    one in a chroot)."""
    tried = subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True, text=True)
    return "" if tried.returncode == 0 else " ".join(tried.stderr.split()) or f"status {tried.returncode}"


@pytest.fixture(scope="session")
def debian_roots(tmp_path_factory) -> dict:
    """Clean roots of each suite as tarballs, all laid side by side, keyed (suite, variant): "buildd", with
    build-essential, which sbuild builds in, and "minbase", an installation's essentials, which autopkgtest
    tests in and piuparts installs in (unpacked), so that a dependency the package or a test leaves out
    shows."""
    if not is_root():
        skip_for_environment("root, to lay a Debian root and map its users onto subordinate ids")
    if why := why_no_user_namespace():
        skip_for_environment(f"a user namespace, in which sbuild and autopkgtest enter the root; here {why}")
    assert MIRROR, "set MKBCRYPT_DEBIAN_MIRROR to a Debian mirror"
    folder = tmp_path_factory.mktemp("roots")
    # Uncompressed tarballs: laid and read at once, where gzip would take as long again.
    laying = {(suite, variant): started(["mmdebstrap", "--quiet", f"--variant={variant}", *options, suite,
                                         str(folder / f"{suite}-{variant}.tar"), MIRROR],
                                        folder / f"{suite}-{variant}.log")
              for suite, options in SUITES.items() for variant in ("buildd", "minbase")}
    for key, run in laying.items():
        laid = finished(run)
        assert laid.status == 0, f"{key}: {laid.output}"
    return {key: folder / f"{key[0]}-{key[1]}.tar" for key in laying}


def ranges(path: pathlib.Path) -> list:
    """(name, start, count) of each line of a subordinate id file."""
    found = []
    for line in path.read_text().splitlines():
        fields = line.split(":")
        if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
            found.append((fields[0], int(fields[1]), int(fields[2])))
    return found


@contextlib.contextmanager
def subordinate_ids_for_root():
    """Root's subordinate uid and gid ranges: those the files give, or one added for the run and taken out
    again, each file put back as it was found. Another run of these checks on the machine waits for this
    one to end (a lock in /run/lock): otherwise it could find the range this run added, and put it back
    after this run took it out, or lose it while it builds."""
    files = [pathlib.Path("/etc/subuid"), pathlib.Path("/etc/subgid")]
    pathlib.Path("/run/lock").mkdir(parents=True, exist_ok=True)
    with open("/run/lock/mkbcrypt-subordinate-ids", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        found = {path: path.read_bytes() if path.exists() else None for path in files}
        try:
            for path in files:
                given = ranges(path) if path.exists() else []
                if not any(name in ("root", "0") for name, _, _ in given):
                    start = max([100000] + [start + count for _, start, count in given])
                    with path.open("a") as file:
                        file.write(f"root:{start}:{RANGE_SIZE}\n")
            yield
        finally:
            for path, content in found.items():
                if content is None:
                    path.unlink(missing_ok=True)
                else:
                    path.write_bytes(content)


@pytest.fixture(scope="session")
def subordinate_ids():
    with subordinate_ids_for_root():
        yield


def sbuild(dsc: pathlib.Path, root: pathlib.Path, folder: pathlib.Path, words: list, lintian: bool) -> tuple:
    """sbuild of the .dsc in the root, into `folder`, with DEB_BUILD_OPTIONS `words` (nocheck: the profile
    too); lintian after it where `lintian`."""
    folder.mkdir(parents=True)
    command = ["sbuild", "--chroot-mode=unshare", f"--chroot={root}", f"--dist={DISTRIBUTION}", f"--arch={ARCH}",
               f"--build-dir={folder}", "--no-apt-upgrade", "--no-apt-distupgrade", "--no-run-piuparts",
               "--no-run-autopkgtest", "--nolog"]
    if "nocheck" in words:
        command.append("--profiles=nocheck")
    if lintian:
        command += ["--run-lintian", "--lintian-opts=--pedantic --display-info --display-experimental"]
    else:
        command.append("--no-run-lintian")
    options = [f"parallel={len(os.sched_getaffinity(0))}", *words]
    environment = {**os.environ, "DEB_BUILD_OPTIONS": " ".join(options), "HOME": str(folder)}
    return started([*command, str(dsc)], folder / "sbuild.log", cwd=folder, env=environment)


@dataclasses.dataclass
class Build:
    run: Run
    folder: pathlib.Path

    def package(self) -> pathlib.Path:
        found = sorted(self.folder.glob(f"mkbcrypt_{VERSION}-1_{ARCH}.deb"))
        assert found, f"no .deb in {self.folder}:\n{self.run.output[-3000:]}"
        return found[0]


def first_of(suite: str) -> str:
    """The name of the suite's first build: the one lintian checks, whose package its tests install."""
    return next(name for name, (of, _) in BUILDS.items() if of == suite)


@pytest.fixture(scope="session")
def checks(source_package, debian_roots, subordinate_ids, tmp_path_factory) -> dict:
    """Every build of BUILDS side by side; as soon as a suite's first build has made its package, autopkgtest
    of it in that suite's root, and piuparts in Debian 12's. {"builds": {name: Build}, "autopkgtest": {(suite,
    lane): Run}, "piuparts": Run}. Whatever fails on the way, no tool is left running."""
    for tool in ("sbuild", "autopkgtest", "piuparts"):
        assert shutil.which(tool), f"{tool} is not installed: the test command installs it"
    top = tmp_path_factory.mktemp("checks")
    runs = []
    try:
        building = {name: sbuild(source_package, debian_roots[suite, "buildd"], top / name, words,
                                 lintian=name == first_of(suite))
                    for name, (suite, words) in BUILDS.items()}
        runs += building.values()
        builds = {}
        autopkgtests = {}
        piuparts = None
        for suite in SUITES:
            name = first_of(suite)
            builds[name] = Build(finished(building[name]), top / name)
            package = builds[name].package()
            for lane, names in autopkgtest_lanes(suite).items():
                autopkgtests[suite, lane] = autopkgtest(names, package, source_package, suite,
                                                        debian_roots[suite, "minbase"],
                                                        top / f"autopkgtest-{suite}-{lane}")
                runs.append(autopkgtests[suite, lane])
            if suite == BACKPORT:
                # piuparts reads a compressed tarball alone, or a folder, which it copies.
                unpacked = top / "piuparts-root"
                unpacked.mkdir()
                subprocess.run(["tar", "-xf", str(debian_roots[suite, "minbase"]), "-C", str(unpacked)], check=True)
                piuparts = started(["piuparts", "--existing-chroot", str(unpacked), "--distribution", suite,
                                    "--mirror", f"{MIRROR} main", "--tmpdir", str(top), str(package)],
                                   top / "piuparts.log")
                runs.append(piuparts)
        for name, run in building.items():
            if name not in builds:
                builds[name] = Build(finished(run), top / name)
        return {"builds": builds, "autopkgtest": {key: finished(run) for key, run in autopkgtests.items()},
                "piuparts": finished(piuparts)}
    finally:
        for _, process, _, stream in runs:
            if process.poll() is None:
                process.terminate()
                process.wait()
            stream.close()


def dep8_tests_of(suite: str) -> list:
    """The DEP-8 tests that autopkgtest runs in the suite's root: every one in unstable's; in Debian 12's,
    the two that show the package built there installs and works, as the suites of the other three (the
    interoperability and process-list suites) run on Debian 12 in the test command itself."""
    tests = declared_tests()
    return tests if suite == DISTRIBUTION else [name for name in tests if name in ("hash-verified", "command-suite")]


def autopkgtest_lanes(suite: str) -> dict:
    """The suite's DEP-8 tests as runs side by side: the servers' test, which installs most, in one of its
    own."""
    tests = dep8_tests_of(suite)
    lanes = {"servers": [name for name in tests if name == "servers"],
             "others": [name for name in tests if name != "servers"]}
    return {lane: names for lane, names in lanes.items() if names}


def declared_tests() -> list:
    """The names of the package's DEP-8 tests, as packaging/debian/tests/control gives them."""
    return re.findall(r"^Tests: (\S+)", TESTS_CONTROL.read_text(), re.MULTILINE)


def autopkgtest(names: list, package: pathlib.Path, dsc: pathlib.Path, suite: str, root: pathlib.Path,
                folder: pathlib.Path) -> tuple:
    """autopkgtest of the named tests, in the suite's root (its unshare backend)."""
    return started(["autopkgtest", "--output-dir", str(folder),
                    *(f"--test-name={name}" for name in names), "-U", str(package), str(dsc), "--",
                    "unshare", "--release", suite, "--arch", ARCH, "--tarball", str(root)],
                   folder.with_suffix(".log"))
