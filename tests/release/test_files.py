# SPDX-License-Identifier: MIT
"""What the release folder holds: exactly the files it should, each as its
checksum says; each architecture's program, static, for that architecture,
hashing its argument (under qemu-user for the foreign ones), and the same
program in its tarball, its .deb and the test command's build; each .deb
lintian-clean; the RPM; the source tarball; and the same folder again from
another clone, at another time."""
import os
import pathlib
import re
import struct
import subprocess
import tarfile
import time

import pytest

import build_facts
import lintian
import recipes
from conftest import (ARCHITECTURES, FINGERPRINT_FILE, MACHINES, PROJECT_VERSION, SIGNATURE_FILES, SOURCE, VERSION, commit,
                      cut_version, emulator, expected_files, later_version, program_of, set_unreleased, sha256,
                      unreleased, without_signing_key)
from environment import checker_environment
from hashes_its_argument import assert_hashes_its_argument
from openpgp import fingerprints, holds_secret_key

# The name that scripts/test.sh worked out for its run's commit answers for that commit alone; these checks
# ask name.sh about clones of their own, which must work their names out themselves.
for _handed_down in ("MKBCRYPT_COMMIT_NAME", "MKBCRYPT_COMMIT_NAMED"):
    os.environ.pop(_handed_down, None)

PT_INTERP = 3


def listed_in(sums: pathlib.Path) -> dict:
    """The files that a SHA256SUMS lists, with their digests."""
    return {name: digest for digest, name in (line.split("  ", 1) for line in sums.read_text().splitlines())}


def test_the_folder_holds_what_a_release_is_and_sha256sums_lists_each_file(release):
    assert {path.name for path in release.iterdir()} == expected_files()
    listed = listed_in(release / "SHA256SUMS")
    assert sorted(listed) == sorted(expected_files() - {"SHA256SUMS", "SHA256SUMS.asc", "debian", "image-signatures"})
    assert {name: sha256((release / name).read_bytes()) for name in listed} == listed


def elf_header(program: bytes) -> tuple:
    """(class, byte order, machine, flags, program header types) of an ELF program."""
    assert program[:4] == b"\x7fELF"
    elf_class, byte_order = program[4], program[5]
    order = "<" if byte_order == 1 else ">"
    if elf_class == 2:
        machine, = struct.unpack_from(order + "H", program, 18)
        phoff, = struct.unpack_from(order + "Q", program, 32)
        flags, = struct.unpack_from(order + "I", program, 48)
        phentsize, phnum = struct.unpack_from(order + "HH", program, 54)
    else:
        machine, = struct.unpack_from(order + "H", program, 18)
        phoff, = struct.unpack_from(order + "I", program, 28)
        flags, = struct.unpack_from(order + "I", program, 36)
        phentsize, phnum = struct.unpack_from(order + "HH", program, 42)
    types = [struct.unpack_from(order + "I", program, phoff + index * phentsize)[0] for index in range(phnum)]
    return elf_class, byte_order, machine, flags, types


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_each_architecture_gets_a_static_program_for_it_that_hashes_its_argument(release, arch, commit_time,
                                                                                 tmp_path):
    named = f"mkbcrypt-{VERSION}-{arch}"
    with tarfile.open(release / f"{named}.tar.gz") as archive:
        members = {member.name: member for member in archive.getmembers()}
        assert sorted(members) == [named] + [f"{named}/{name}" for name in
                                             ("LICENSE", "NOTICES", "README.md", "mkbcrypt", "mkbcrypt.1")]
        for name, member in members.items():
            assert (member.uid, member.gid, member.mtime) == (0, 0, commit_time), name
            assert member.mode == (0o755 if member.isdir() or name.endswith("/mkbcrypt") else 0o644), name
        for name in ("LICENSE", "README.md"):
            assert archive.extractfile(f"{named}/{name}").read() == (SOURCE / name).read_bytes()
        assert f'{VERSION}" "User Commands"' in archive.extractfile(f"{named}/mkbcrypt.1").read().decode()
        archive.extract(f"{named}/mkbcrypt", tmp_path)

    program = (tmp_path / named / "mkbcrypt").read_bytes()
    machine = MACHINES[arch]
    elf_class, byte_order, number, flags, segments = elf_header(program)
    assert (elf_class, byte_order, number) == (machine.elf_class, machine.byte_order, machine.machine)
    if machine.arm_float:
        assert flags & 0x600 == machine.arm_float, f"the float ABI of e_flags {flags:#x}"
    assert PT_INTERP not in segments, "a dynamically linked program"
    assert_hashes_its_argument([*emulator(arch), tmp_path / named / "mkbcrypt"])


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_the_program_is_the_test_commands_own_build_stripped(release, arch, tmp_path):
    # The release builds in folders of its own, and what it ships is, byte for byte, what the test command
    # built and tested (its build of the architecture, stripped by the target's strip).
    build = SOURCE / "build" / ("musl" if arch == "amd64" else f"cross-{arch}")
    if not (build / "mkbcrypt").is_file():
        pytest.skip(f"the test command has not built {build.name} here, to compare the release's program with")
    subprocess.run([build_facts.read(build)["strip"], "-o", tmp_path / "mkbcrypt", build / "mkbcrypt"], check=True)
    assert (tmp_path / "mkbcrypt").read_bytes() == program_of(release, arch)


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_each_debian_package_is_for_its_architecture_holds_that_program_and_passes_lintian(release, arch, tmp_path):
    package = release / f"mkbcrypt_{VERSION}_{arch}.deb"
    fields = subprocess.run(["dpkg-deb", "-f", package, "Package", "Version", "Architecture"], capture_output=True,
                            text=True, check=True).stdout.splitlines()
    assert fields == ["Package: mkbcrypt", f"Version: {VERSION}", f"Architecture: {arch}"]
    subprocess.run(["dpkg-deb", "-x", package, tmp_path / "files"], check=True)
    assert (tmp_path / "files" / "usr" / "bin" / "mkbcrypt").read_bytes() == program_of(release, arch)
    assert lintian.complaints(package, checker_environment(tmp_path)) == []
    # The modes are the package's own, whatever the builder's umask (the other clone's is 077).
    modes = {line.split()[-1]: line.split()[0] for line in subprocess.run(
        ["dpkg-deb", "--contents", package], capture_output=True, text=True, check=True).stdout.splitlines()}
    assert {mode for mode in modes.values() if mode.startswith("d")} == {"drwxr-xr-x"}, modes
    assert {mode for mode in modes.values() if mode.startswith("-")} <= {"-rw-r--r--", "-rwxr-xr-x"}, modes


def test_the_rpm_is_x86_64_and_dynamic_and_runs(release, tmp_path):
    package = release / f"mkbcrypt-{VERSION}-1.x86_64.rpm"
    query = subprocess.run(["rpm", "-qp", "--queryformat", "%{NAME} %{VERSION} %{ARCH}", package],
                           capture_output=True, text=True, check=True, env=checker_environment(tmp_path)).stdout
    assert query == f"mkbcrypt {VERSION} x86_64"
    # Its folders' and files' modes are its own, whatever the builder's umask.
    modes = subprocess.run(["rpm", "-qp", "--queryformat", "[%{FILEMODES:perms} %{FILENAMES}\n]", package],
                           capture_output=True, text=True, check=True, env=checker_environment(tmp_path)).stdout
    assert {line.split()[0] for line in modes.splitlines()} <= {"drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x"}, modes
    archive = subprocess.run(["rpm2cpio", package], capture_output=True, check=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=archive, cwd=tmp_path, check=True)
    program = tmp_path / "usr" / "bin" / "mkbcrypt"
    assert PT_INTERP in elf_header(program.read_bytes())[4]
    assert_hashes_its_argument([program])


def release_version(clone: pathlib.Path, *options: str) -> str:
    return subprocess.run([clone / "scripts" / "release" / "name.sh", "name", *options], cwd=clone, capture_output=True,
                          text=True, check=True).stdout.strip()


def test_a_release_is_only_of_the_commit_that_cuts_its_version(tmp_path):
    # The refusals come before anything is built.
    clone = tmp_path / "mkbcrypt"
    subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE, clone], check=True)

    def refusal() -> str:
        result = subprocess.run([clone / "scripts" / "release.sh", tmp_path / "out"], cwd=clone, capture_output=True,
                                text=True, timeout=60, check=False)
        assert result.returncode == 2 and not (tmp_path / "out").exists(), result.stdout + result.stderr
        return result.stderr

    later = later_version()
    changes = unreleased(clone) + ["A change."]
    set_unreleased(clone, changes)
    commit(clone, "a change")
    assert "CHANGELOG.md lists changes under Unreleased" in refusal()
    cmake = clone / "CMakeLists.txt"
    cmake.write_text(cmake.read_text().replace(f"VERSION {PROJECT_VERSION} ", f"VERSION {later} ", 1))
    commit(clone, "an undated version")
    assert f"CHANGELOG.md dates no version {later}" in refusal()
    cut_version(clone, later, "2026-12-31")
    assert release_version(clone) == later
    # Signed by a key that the tree does not publish, which no user could check.
    assert "packaging/signing-key-fingerprint publishes no key" in refusal()
    # With it published, in the commit that cuts the version: the packages would name placeholders.
    key = fingerprints(pathlib.Path(os.environ["MKBCRYPT_SIGNING_KEY"]), tmp_path)[0]
    # Listing a secret key starts an agent in the listing's home: it ends here.
    subprocess.run(["gpgconf", "--homedir", tmp_path / "gnupg", "--kill", "all"], check=False)
    (clone / FINGERPRINT_FILE).write_text(f"{key}\n")
    subprocess.run(["git", "add", FINGERPRINT_FILE], cwd=clone, check=True)
    subprocess.run(["git", "-c", "user.name=Release Check", "-c", "user.email=check@example.org", "commit", "--quiet",
                    "--amend", "--no-edit"], cwd=clone, check=True)
    assert "MKBCRYPT_MAINTAINER is not set, a placeholder" in refusal()
    (clone / "README.md").write_text((clone / "README.md").read_text() + "\n")
    commit(clone, "after the cut")
    assert f"{later} was cut by commit" in refusal()
    head = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=clone, capture_output=True, text=True,
                          check=True).stdout.strip()
    snapshot = release_version(clone, "--snapshot")
    assert snapshot == f"{later}.git1.{head}"
    major, minor, patch = (int(part) for part in later.split("."))
    for older, newer in ((later, snapshot), (snapshot, f"{major}.{minor}.{patch + 1}")):
        assert subprocess.run(["dpkg", "--compare-versions", older, "lt", newer], check=False).returncode == 0, \
            f"{older} < {newer}: a snapshot sorts after its version and before the next"


def test_the_readmes_package_route_makes_the_releases_packages(release, tmp_path):
    # One name, one content: from a fresh clone, the README's packages are named as this commit's release
    # names them, the cut version's or a snapshot's, and are the release's, the RPM but for its signature.
    clone = tmp_path / "mkbcrypt"
    subprocess.run(["git", "clone", "--quiet", "--no-local", SOURCE, clone], check=True)
    recipe = recipes.of_documents(SOURCE)["packages"]
    environment = without_signing_key(os.environ) | {"HOME": str(tmp_path)}  # rpmbuild's ~/.rpmmacros, ~/.rpmdb
    result = subprocess.run([recipe.language, "-c", recipe], cwd=clone, capture_output=True, text=True,
                            timeout=1800, check=False, env=environment)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    deb, = (clone / "build" / "musl").glob("*.deb")
    rpm, = (clone / "build" / "rpm").glob("mkbcrypt-*.rpm")
    assert (deb.name, rpm.name) == (f"mkbcrypt_{VERSION}_amd64.deb", f"mkbcrypt-{VERSION}-1.x86_64.rpm")
    assert deb.read_bytes() == (release / deb.name).read_bytes()
    assert rpm_content(rpm, tmp_path) == rpm_content(release / rpm.name, tmp_path)
    assert f'{VERSION}" "User Commands"' in (clone / "build" / "musl" / "mkbcrypt.1").read_text().splitlines()[1]


def test_the_source_tarball_is_the_one_source_tarball_sh_makes(release, tmp_path):
    tarball = subprocess.run([SOURCE / "scripts" / "release" / "source_tarball.sh", tmp_path], cwd=SOURCE, capture_output=True, text=True,
                             check=True).stdout.strip()
    assert pathlib.Path(tarball).read_bytes() == (release / f"mkbcrypt-{VERSION}.tar.gz").read_bytes()


def test_the_source_package_is_the_source_tarball_and_packaging_debian_filled_in(release, tmp_path):
    orig = release / f"mkbcrypt_{VERSION}.orig.tar.gz"
    assert orig.read_bytes() == (release / f"mkbcrypt-{VERSION}.tar.gz").read_bytes()
    unpacked = tmp_path / "source"
    extracted = subprocess.run(["dpkg-source", "--require-strong-checksums", "-x", release / f"mkbcrypt_{VERSION}-1.dsc",
                                unpacked], capture_output=True, text=True, cwd=tmp_path)
    assert extracted.returncode == 0, extracted.stderr
    debian = unpacked / "debian"
    # packaging/debian of the tree, with what the release fills in.
    packaged = {str(path.relative_to(debian)) for path in debian.rglob("*") if path.is_file()}
    committed = {str(path.relative_to(SOURCE / "packaging" / "debian"))
                 for path in (SOURCE / "packaging" / "debian").rglob("*") if path.is_file()}
    assert packaged == committed | {"copyright", "changelog", "upstream/signing-key.asc"}
    # The tree's copyright, with where its source is and a stanza for the packaging, which is the project's too,
    # its years running to the changelog's.
    stanzas = (debian / "copyright").read_text().split("\n\n")
    tree = (SOURCE / "doc" / "copyright").read_text().split("\n\n")
    assert [stanza for stanza in stanzas if not stanza.startswith("Files: debian/*\n")] == \
        [tree[0] + "\nSource: https://mkbcrypt.invalid/", *tree[1:]]
    first, holders = re.search(r"^Copyright: (\d+) (.*)$", tree[1], re.MULTILINE).groups()
    year = time.strftime("%Y", time.gmtime(int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE,
                                                              capture_output=True, text=True, check=True).stdout)))
    years = first if year == first else f"{first}-{year}"
    assert f"Files: debian/*\nCopyright: {years} {holders}\nLicense: MIT" in stanzas
    # The release's key, and its public part alone.
    published = debian / "upstream" / "signing-key.asc"
    assert fingerprints(published, tmp_path) == fingerprints(release / "mkbcrypt-archive-keyring.asc", tmp_path)
    assert fingerprints(published, tmp_path) and not holds_secret_key(published, tmp_path)
    assert 'opts="pgpsigurlmangle=s/$/.asc/"' in (debian / "watch").read_text()
    version = subprocess.run(["dpkg-parsechangelog", "--show-field", "Version"], cwd=unpacked, capture_output=True,
                             text=True, check=True).stdout.strip()
    assert version == f"{VERSION}-1"
    filled = "".join((debian / name).read_text() for name in ("control", "watch", "upstream/metadata"))
    assert not re.search(r"@[A-Z_]+@", filled), filled
    described = subprocess.run(["dpkg-deb", "--field", release / f"mkbcrypt_{VERSION}_amd64.deb", "Description"],
                               capture_output=True, text=True, check=True).stdout
    assert described.strip() in (debian / "control").read_text(), "the .deb's description is not the source package's"


def source_package_content(release: pathlib.Path) -> tuple:
    """The source package but for what a signature adds: the .dsc's text without its signature and the
    lines that name the debian tarball or the tarball's signature, and the debian tarball's files but for
    debian/upstream/signing-key.asc and the watch file's option to check signatures."""
    dsc = (release / f"mkbcrypt_{VERSION}-1.dsc").read_text()
    if dsc.startswith("-----BEGIN PGP SIGNED MESSAGE-----"):
        dsc = dsc.split("\n\n", 1)[1].split("-----BEGIN PGP SIGNATURE-----")[0]
    fields = [line for line in dsc.splitlines() if line and "debian.tar.xz" not in line and ".asc" not in line]
    with tarfile.open(release / f"mkbcrypt_{VERSION}-1.debian.tar.xz") as archive:
        members = {member.name: (member.mode, member.mtime, archive.extractfile(member).read() if member.isfile()
                                 else b"") for member in archive.getmembers()
                   if member.name != "debian/upstream/signing-key.asc"}
    mode, mtime, watch = members["debian/watch"]
    members["debian/watch"] = (mode, mtime, re.sub(rb'opts="pgpsigurlmangle=[^"]*" \\\n\s*', b"", watch))
    return fields, members


def rpm_content(package: pathlib.Path, folder: pathlib.Path) -> str:
    """The digests of an RPM's header and payload, which its signature does not change."""
    return subprocess.run(["rpm", "-qp", "--queryformat", "%{SHA256HEADER} %{PAYLOADDIGEST}", package],
                          capture_output=True, text=True, check=True, env=checker_environment(folder)).stdout


@pytest.mark.xdist_group("another_clone")  # made once, for this check and test_apt's (conftest.clone_release)
def test_another_clone_elsewhere_and_later_without_the_key_makes_the_same_release_unsigned(release, clone_release,
                                                                                          tmp_path):
    _, again, said = clone_release
    assert said.startswith("== unsigned: MKBCRYPT_SIGNING_KEY names no key")
    rpm = f"mkbcrypt-{VERSION}-1.x86_64.rpm"
    # The same files, byte for byte, but the signed ones, which the signed release has besides; and the
    # RPM the same but for its signature.
    assert {path.name for path in again.iterdir()} == expected_files() - SIGNATURE_FILES
    signed = listed_in(release / "SHA256SUMS")
    # The source package names the signing key and the tarball's signature, which the unsigned one lacks.
    differ = {rpm, f"mkbcrypt_{VERSION}-1.debian.tar.xz", f"mkbcrypt_{VERSION}-1.dsc"}
    assert listed_in(again / "SHA256SUMS") == \
        {name: digest for name, digest in signed.items() if name not in SIGNATURE_FILES | differ} | \
        {name: sha256((again / name).read_bytes()) for name in differ}
    assert rpm_content(again / rpm, tmp_path) == rpm_content(release / rpm, tmp_path)
    assert source_package_content(again) == source_package_content(release)
    # Listed in the C locale's order, as the first was, though this builder's collation is French.
    for folder in (release, again):
        names = [line.split(maxsplit=1)[1].lstrip("*") for line in (folder / "SHA256SUMS").read_text().splitlines()]
        assert names == sorted(names), folder
    # The apt repository's indexes too; only its signatures are missing.
    index = pathlib.Path("debian/dists/stable")
    assert (again / index / "Release").read_bytes() == (release / index / "Release").read_bytes()
    assert not (again / index / "InRelease").exists() and (release / index / "InRelease").exists()
