# SPDX-License-Identifier: MIT
"""The release's Debian source package, taken as a distribution takes it:
with Debian's own tools, each in a clean root of Debian 12 that the suite
lays itself (mmdebstrap, into a temporary folder): the buildd variant to
build in, the minbase variant to install and test in.
sbuild builds the .dsc there twice, side by side, in its unshare mode:
once with the tests, lintian after it, and once under nocheck; as soon as
that one is done, autopkgtest runs the package's tests in the same root
(its unshare backend; the consumers' test, which installs most, in a run
of its own) while piuparts installs, upgrades and removes the package in
another. Every tool is the machine's; the root is the suite's own.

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
SUITE = "bookworm"
# The distribution that the package's changelog names, as a Debian upload does.
DISTRIBUTION = "unstable"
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
    """Clean roots of Debian 12 as tarballs, laid side by side: "buildd", with build-essential, which sbuild
    builds in, and "minbase", an installation's essentials, which autopkgtest tests in and piuparts installs
    in (unpacked), so that a dependency the package or a test leaves out shows."""
    if not is_root():
        skip_for_environment("root, to lay a Debian root and map its users onto subordinate ids")
    if why := why_no_user_namespace():
        skip_for_environment(f"a user namespace, in which sbuild and autopkgtest enter the root; here {why}")
    assert MIRROR, "set MKBCRYPT_DEBIAN_MIRROR to a Debian mirror"
    folder = tmp_path_factory.mktemp("roots")
    # Uncompressed tarballs: laid and read at once, where gzip would take as long again.
    laying = {variant: started(["mmdebstrap", "--quiet", f"--variant={variant}", SUITE,
                                str(folder / f"{SUITE}-{variant}.tar"), MIRROR], folder / f"{variant}.log")
              for variant in ("buildd", "minbase")}
    for variant, run in laying.items():
        laid = finished(run)
        assert laid.status == 0, laid.output
    return {variant: folder / f"{SUITE}-{variant}.tar" for variant in laying}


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


def sbuild(dsc: pathlib.Path, root: pathlib.Path, folder: pathlib.Path, nocheck: bool) -> tuple:
    """sbuild of the .dsc in the root, into `folder`; with the tests and lintian after it, or under nocheck."""
    folder.mkdir(parents=True)
    options = [f"parallel={len(os.sched_getaffinity(0))}"]
    command = ["sbuild", "--chroot-mode=unshare", f"--chroot={root}", f"--dist={DISTRIBUTION}", f"--arch={ARCH}",
               f"--build-dir={folder}", "--no-apt-upgrade", "--no-apt-distupgrade", "--no-run-piuparts",
               "--no-run-autopkgtest", "--nolog"]
    if nocheck:
        options.append("nocheck")
        command += ["--profiles=nocheck", "--no-run-lintian"]
    else:
        command += ["--run-lintian", "--lintian-opts=--pedantic --display-info --display-experimental"]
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


@pytest.fixture(scope="session")
def checks(source_package, debian_roots, subordinate_ids, tmp_path_factory) -> dict:
    """The two builds, "tests" and "nocheck", side by side; as soon as the one under nocheck, the shorter, has
    made its package, autopkgtest and piuparts of it, each in a root of its own. (The two builds must give
    the same package, which a check asserts.) Whatever fails on the way, no tool is left running."""
    for tool in ("sbuild", "autopkgtest", "piuparts"):
        assert shutil.which(tool), f"{tool} is not installed: the test command installs it"
    top = tmp_path_factory.mktemp("checks")
    runs = []
    try:
        building = {kind: sbuild(source_package, debian_roots["buildd"], top / kind, kind == "nocheck")
                    for kind in ("tests", "nocheck")}
        runs += building.values()
        done = {"nocheck": Build(finished(building["nocheck"]), top / "nocheck")}
        package = done["nocheck"].package()
        # The consumers' test installs most: a run of its own, beside the one of the others.
        tests = declared_tests()
        lanes = {"consumers": ["consumers"], "others": [name for name in tests if name != "consumers"]}
        autopkgtests = {lane: autopkgtest(names, package, source_package, debian_roots["minbase"],
                                          top / f"autopkgtest-{lane}") for lane, names in lanes.items()}
        runs += autopkgtests.values()
        # piuparts reads a compressed tarball alone, or a folder, which it copies.
        unpacked = top / "piuparts-root"
        unpacked.mkdir()
        subprocess.run(["tar", "-xf", str(debian_roots["minbase"]), "-C", str(unpacked)], check=True)
        piuparts = started(["piuparts", "--existing-chroot", str(unpacked), "--distribution", SUITE, "--mirror",
                            f"{MIRROR} main", "--tmpdir", str(top), str(package)], top / "piuparts.log")
        runs.append(piuparts)
        done["tests"] = Build(finished(building["tests"]), top / "tests")
        return {**done, "autopkgtest": {lane: finished(run) for lane, run in autopkgtests.items()},
                "piuparts": finished(piuparts)}
    finally:
        for _, process, _, stream in runs:
            if process.poll() is None:
                process.terminate()
                process.wait()
            stream.close()


def declared_tests() -> list:
    """The names of the package's DEP-8 tests, as packaging/debian/tests/control gives them."""
    return re.findall(r"^Tests: (\S+)", TESTS_CONTROL.read_text(), re.MULTILINE)


def autopkgtest(names: list, package: pathlib.Path, dsc: pathlib.Path, root: pathlib.Path,
                folder: pathlib.Path) -> tuple:
    """autopkgtest of the named tests, in the root (its unshare backend). The testbed trusts the certificate
    authorities that this machine gives node (NODE_EXTRA_CA_CERTS), as the tests' roots do: npm's registry
    may be reached through a proxy of this machine's own."""
    trust = []
    if authorities := os.environ.get("NODE_EXTRA_CA_CERTS"):
        trust = [f"--copy={authorities}:/etc/mkbcrypt-host-authorities.crt",
                 "--env=NODE_EXTRA_CA_CERTS=/etc/mkbcrypt-host-authorities.crt"]
    return started(["autopkgtest", "--output-dir", str(folder), *trust,
                    *(f"--test-name={name}" for name in names), "-U", str(package), str(dsc), "--",
                    "unshare", "--release", SUITE, "--arch", ARCH, "--tarball", str(root)],
                   folder.with_suffix(".log"))
