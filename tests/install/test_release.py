# SPDX-License-Identifier: MIT
"""The release as a distribution takes it: Debian's reprotest builds the commit twice, the second time with
every variation of the builder that this machine allows, and the programs and packages come out the same;
the RPM passes rpmlint and runs, and the source tarball holds exactly the tracked tree and builds."""
import functools
import grp
import hashlib
import os
import pathlib
import pwd
import shlex
import shutil
import stat
import subprocess
import tarfile
import tempfile

import pytest

import build_facts
import recipes
from conftest import run
from environment import (CAP_SYS_ADMIN, checker_environment, has_capability, is_root, private_mount_options,
                         skip_for_environment)
from hashes_its_argument import assert_hashes_its_argument

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
VERSION = build_facts.read(os.environ["BUILD_DIR"])["version"] if os.environ.get("BUILD_DIR") else ""
PACKAGER = "Release Check <release-check@example.org>"
# What reprotest can vary between the two builds, by its own names, each with a shell command whose output
# shows the build whether it was varied: a variation that reprotest names can still fail to reach the build
# (sudo's secure_path drops PATH; a locale the other user cannot read leaves C).
VARIATIONS = {
    "environment": 'echo "${REPROTEST_CAPTURE_ENVIRONMENT-}"',
    "build_path": "pwd",
    "kernel": "uname -r",
    "aslr": "echo $((0x$(cat /proc/self/personality) & 0x0040000))",  # ADDR_NO_RANDOMIZE
    "num_cpus": "nproc",
    "time": "date +%Y-%m",  # the faked time is half a year away at least
    "user_group": "echo $(id -un):$(id -gn)",
    "fileordering": "stat -f -c %T .",
    "domain_host": "uname -n",
    "home": 'echo "$HOME"',
    "locales": "locale decimal_point",
    "exec_path": 'echo "${PATH##*:}"',
    "timezone": "date +%z",
    "umask": "umask",
}
# reprotest's own choice, et_EE.UTF-8, is not compiled on a Debian that has only C.UTF-8, and then the
# second build would run in C after all. French collation orders a list otherwise than C's.
OTHER_LOCALE = "fr_FR.UTF-8"
# The user that the second build runs as: Debian's own account without privileges, which every Debian
# has, so that the test creates none.
OTHER_USER, OTHER_GROUP = "nobody", "nogroup"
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


def as_other_user(*argv) -> list:
    """A command as the second build's user, as reprotest's sudo runs it, but never waiting for a password."""
    return ["sudo", "-n", "-u", OTHER_USER, "-g", OTHER_GROUP, *argv]


def other_user_out_of_reach() -> str:
    """What the second build as another user needs that is missing here, or "" when nothing is. reprotest
    runs that build through sudo, and then names the host through sudo too: a UTS namespace kept by a
    mount, which root makes, here in a mount namespace of the test's own."""
    if not (is_root() and has_capability(CAP_SYS_ADMIN) and private_mount_options()):
        return (f"root with CAP_SYS_ADMIN and a mount namespace whose mounts stay private, for reprotest to "
                f"build as another user ({OTHER_USER}:{OTHER_GROUP}) through sudo")
    if not shutil.which("sudo"):
        return f"sudo (Debian's sudo package), for reprotest to build as another user ({OTHER_USER}:{OTHER_GROUP})"
    try:
        pwd.getpwnam(OTHER_USER)
        grp.getgrnam(OTHER_GROUP)
    except KeyError:
        return f"Debian's accounts {OTHER_USER} and {OTHER_GROUP}, to build as another user"
    with tempfile.TemporaryDirectory(prefix="mkbcrypt-user-") as folder:
        os.chmod(folder, 0o1777)
        if not succeeds(as_other_user("test", "-w", folder)):
            return (f"sudo that lets root run commands as {OTHER_USER}:{OTHER_GROUP} without a password, as "
                    f"Debian's /etc/sudoers does, and a temporary folder ({tempfile.gettempdir()}) that user "
                    "can reach")
    return ""


def reprotest_namespace(private: pathlib.Path) -> list:
    """The command prefix that reprotest runs under when it builds as the other user: a mount namespace of
    its own, where the mounts it makes through sudo stay and end with it. reprotest runs disorderfs as that
    user, which a /dev/fuse of root's alone (as in some containers) refuses: there the namespace gets a node
    of that device that every user may open, as udev makes it on Debian, kept in `private`, root's; and where
    /dev/shm is not every user's, a tmpfs of its own there."""
    prefix = ["unshare", *private_mount_options()]
    mounts = []
    # faketime keeps its semaphores in /dev/shm, which the other user must be able to write: a root whose
    # /dev is bound without its own /dev/shm (a schroot-like one) has there a folder of root's alone.
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_mode & 0o1777 != 0o1777:
        mounts.append("mount -t tmpfs -o mode=1777 tmpfs /dev/shm")
    device = os.stat("/dev/fuse")
    if device.st_mode & 0o006 != 0o006:
        node = private / "fuse"
        os.mknod(node, stat.S_IFCHR | 0o600, device.st_rdev)
        node.chmod(0o666)
        mounts.append(f"mount --bind {shlex.quote(str(node))} /dev/fuse")
    return [*prefix, "sh", "-ec", " && ".join([*mounts, 'exec "$@"']), "sh"] if mounts else prefix


def disorderfs_mounts(as_the_other_user: bool) -> bool:
    """Whether disorderfs can mount a folder with its entries shuffled: as this account, or as the other
    user in the namespace that reprotest then runs in."""
    if not shutil.which("disorderfs") or not os.path.exists("/dev/fuse"):
        return False
    with tempfile.TemporaryDirectory(prefix="mkbcrypt-fuse-") as folder:
        folder = pathlib.Path(folder)
        (folder / "from").mkdir()
        (folder / "to").mkdir()
        if not as_the_other_user:
            mounted = (os.access("/dev/fuse", os.R_OK | os.W_OK)
                       and succeeds(["disorderfs", "--quiet", folder / "from", folder / "to"]))
            if mounted:
                run(["fusermount", "-u", folder / "to"])
            return mounted
        folder.chmod(0o755)
        for path in folder / "from", folder / "to":
            os.chown(path, pwd.getpwnam(OTHER_USER).pw_uid, grp.getgrnam(OTHER_GROUP).gr_gid)
        (folder / "private").mkdir(mode=0o700)
        try:
            prefix = reprotest_namespace(folder / "private")
        except OSError:  # no CAP_MKNOD
            return False
        sudo = shlex.join(as_other_user())
        return succeeds([*prefix, "sh", "-ec",
                         f'{sudo} disorderfs --quiet "$0/from" "$0/to" && {sudo} fusermount -u "$0/to"', folder])


def reprotest_version() -> str:
    """The installed reprotest's Debian version."""
    return run(["dpkg-query", "-W", "-f=${Version}", "reprotest"]).stdout


@functools.cache
def variations_out_of_reach() -> dict:
    """The variations that this account and machine do not allow, each with what it needs."""
    missing = {}
    if need := other_user_out_of_reach():
        missing["user_group"] = need
    fuse = disorderfs_mounts(as_the_other_user=not need)
    if not need and not fuse and disorderfs_mounts(as_the_other_user=False):
        # One of the two, then: the order of a folder's entries is the likelier to reach an archive.
        missing["user_group"] = (
            f"FUSE that {OTHER_USER} may use too, as reprotest runs disorderfs as the user it builds as: a "
            "/dev/fuse that every user may open, or CAP_MKNOD and a temporary folder without nodev for one in "
            "the test's own mount namespace (the order of a folder's entries varies instead)")
        fuse = True
    if not fuse:
        missing["fileordering"] = ("FUSE mounts by this account (disorderfs, a /dev/fuse that it may open, and "
                                   "CAP_SYS_ADMIN or a setuid fusermount) to shuffle the order of a folder's entries")
    # Building as another user, reprotest names the host through sudo as root; otherwise in a user and UTS
    # namespace of its own, root or not, which a chroot does not allow.
    if "user_group" in missing and not succeeds(["unshare", "-r", "--uts", "true"]):
        missing["domain_host"] = "a user and UTS namespace of its own (unshare -r --uts) for another host name"
    if not succeeds(["setarch", "uname26", "true"]):
        missing["kernel"] = "personality(2) (setarch uname26) for another kernel version"
    if not succeeds(["setarch", "-R", "true"]):
        missing["aslr"] = "personality(2) (setarch -R) to turn address randomisation off"
    elif succeeds(["dpkg", "--compare-versions", reprotest_version(), "ge", "0.7.31"]):
        # 0.7.31 runs setarch only in a build whose kernel it varies, so the control's setarch -R never
        # runs and both builds randomise: the builds' own record showed it.
        missing["aslr"] = ("a reprotest that turns address randomisation off in the control build: from 0.7.31 "
                           "on it runs setarch, which does that, only where it varies the kernel")
    if len(os.sched_getaffinity(0)) < 2:
        missing["num_cpus"] = "two CPUs or more, for another number of them"
    return missing


@pytest.fixture(scope="module")
def reprotest_run(tmp_path_factory) -> tuple:
    """Clones the checkout's commit and has reprotest build it twice: (its report, the control build's
    products by pattern, what each build saw of VARIATIONS: the control's, then the other's)."""
    top = tmp_path_factory.mktemp("reprotest")
    clone = top / "mkbcrypt"
    run(["git", "clone", "--quiet", "--no-local", SOURCE, clone])
    account = pwd.getpwuid(os.getuid()).pw_name
    variations = ["+all", *(f"-{name}" for name in variations_out_of_reach()), f"locales.locale={OTHER_LOCALE}"]
    # rpmbuild reads ~/.rpmmacros and keeps a package database in ~/.rpmdb: not the user's. The locale comes
    # from LOCPATH. reprotest hands the build tree to the other user and back from the user that LOGNAME
    # names (getpass), which need not be this account's after su or sudo.
    environment = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    environment.update(HOME=str(top), LOGNAME=account, USER=account)
    launcher = []
    if "user_group" not in variations_out_of_reach():
        variations += [f"user_group.available+={OTHER_USER}:{OTHER_GROUP}", "domain_host.use_sudo=1"]
        (top / "bin").mkdir()
        shutil.copy(pathlib.Path(__file__).with_name("reprotest_sudo.sh"), top / "bin" / "sudo")
        (top / "bin" / "sudo").chmod(0o755)
        environment["PATH"] = f"{top / 'bin'}:{environment['PATH']}"
        (top / "private").mkdir(mode=0o700)
        launcher = reprotest_namespace(top / "private")
    # pytest's folders are this account's alone: the builds' temporary files (reprotest's build trees
    # among them), the locale and what the builds saw go where the other user reaches them too.
    with tempfile.TemporaryDirectory(prefix="mkbcrypt-reprotest-") as shared:
        shared = pathlib.Path(shared)
        shared.chmod(0o755)
        for folder in "tmp", "seen":
            (shared / folder).mkdir()
            (shared / folder).chmod(0o1777)
        (shared / "locale").mkdir()
        run(["localedef", "-i", OTHER_LOCALE.split(".")[0], "-f", "UTF-8", shared / "locale" / OTHER_LOCALE])
        environment.update(TMPDIR=str(shared / "tmp"), LOCPATH=str(shared / "locale"))
        # Each build writes what it saw under the next free number; reprotest builds the control first.
        seen = shlex.quote(str(shared / "seen"))
        observe = "".join(f'echo "{name}=$({command})"\n' for name, command in VARIATIONS.items())
        build = (f'{{\n{observe}}} >{seen}/"$(ls {seen} | wc -l)"\n'
                 "cmake --preset release && cmake --build --preset release && (cd build/release && cpack -G DEB)\n"
                 + recipes.of_documents(SOURCE)["packages"].changed(
                     "cmake --preset rpm", f"cmake --preset rpm -DMKBCRYPT_MAINTAINER={shlex.quote(PACKAGER)}"))
        report = subprocess.run([*launcher, "reprotest", "--no-diffoscope", "--verbosity", "1",
                                 "--store-dir", top / "store", "--variations", ",".join(variations),
                                 "-c", f"set -e\n{build}", clone, " ".join(PRODUCTS)],
                                cwd=top, env=environment, capture_output=True, text=True, check=False, timeout=3600)
        print(report.stdout + report.stderr)
        saw = [dict(line.split("=", 1) for line in path.read_text().splitlines())
               for path in sorted((shared / "seen").iterdir(), key=lambda path: int(path.name))]
    control = top / "store" / "control" / "source-root"
    products = {pattern: next(control.glob(pattern), None) for pattern in PRODUCTS}
    return report, products, saw


def test_two_builds_of_one_commit_are_byte_identical(reprotest_run):
    report, products, _ = reprotest_run
    assert report.returncode == 0 and "Reproduction successful" in report.stdout
    assert None not in products.values(), products
    for path in products.values():
        print(f"{path.name} {sha256(path)}")
    for pattern, path in products.items():
        if pattern.endswith("/mkbcrypt"):
            assert_hashes_its_argument([path])


@pytest.mark.parametrize("variation", tuple(VARIATIONS))
def test_the_second_build_varies(reprotest_run, variation):
    if variation in variations_out_of_reach():
        skip_for_environment(variations_out_of_reach()[variation])
    report, _, saw = reprotest_run
    experiment = next(line for line in report.stderr.splitlines() if 'build "experiment-1":' in line)
    assert f"vary {variation}" in experiment.split('build "experiment-1":')[1].strip().split(", ")
    assert f"IGNORING {variation}" not in report.stderr
    # And the build itself saw it: reprotest names a variation that never reaches the build as readily.
    assert len(saw) == 2
    print(f"{variation}: {saw[0][variation]} -> {saw[1][variation]}")
    assert saw[0][variation] != saw[1][variation]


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
    tarball = pathlib.Path(run([SOURCE / "scripts" / "release" / "source_tarball.sh", tmp_path / "dist"], cwd=SOURCE).stdout.strip())
    # Named after the version this commit cut, or as a snapshot of it.
    version = run([SOURCE / "scripts" / "release" / "name.sh", "name", "--snapshot"], cwd=SOURCE).stdout.strip()
    assert tarball.name == f"mkbcrypt-{version}.tar.gz"
    again = pathlib.Path(run([SOURCE / "scripts" / "release" / "source_tarball.sh", tmp_path / "again"], cwd=SOURCE).stdout.strip())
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
    assert f'{version}" "User Commands"' in (tree / "build" / "release" / "mkbcrypt.1").read_text().splitlines()[1]
    assert (tree / "build" / "release" / f"mkbcrypt_{version}_amd64.deb").is_file()
