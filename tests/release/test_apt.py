# SPDX-License-Identifier: MIT
"""The release's apt repository, served over HTTP on loopback to apt with a
state of the test's own (its sources, lists, cache and package status in a
folder of the test's; the machine's are never read or written), through the
.sources file that the README gives: apt checks the signature, finds the
release's version, and downloads the packages for amd64 and a foreign
architecture, which unpack to programs that hash their argument; a later
release made with --previous offers the upgrade and keeps the older
version; a changed Packages file, another key and a repository served past
its Valid-Until are refused, and a Release.gpg alone, without InRelease, is
taken."""
import datetime
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import recipes
from conftest import SOURCE, VERSION, emulator, later_version
from hashes_its_argument import assert_hashes_its_argument
from loopback import served


class Apt:
    """apt-get and apt-cache with every folder they read or write in `folder`, for amd64 and arm64, and no
    setting of the machine's: apt reads its configuration files before its options, so APT_CONFIG names
    one of the test's, whose Dir::Etc is the test's (a machine may turn Check-Valid-Until off there)."""

    def __init__(self, folder: pathlib.Path, sources: str, installed: str = ""):
        self.folder = folder
        for name in ("etc/sources.list.d", "etc/preferences.d", "etc/apt.conf.d", "state/lists/partial",
                     "cache/archives/partial", "downloads"):
            (folder / name).mkdir(parents=True, exist_ok=True)
        (folder / "etc/sources.list.d/mkbcrypt.sources").write_text(sources)
        (folder / "status").write_text(installed)
        (folder / "apt.conf").write_text(f'Dir::Etc "{folder / "etc"}";\n')
        self.options = [f"-oDir::Etc={folder / 'etc'}", "-oDir::Etc::SourceList=/dev/null",
                        f"-oDir::State={folder / 'state'}", f"-oDir::State::status={folder / 'status'}",
                        f"-oDir::Cache={folder / 'cache'}", "-oAPT::Sandbox::User=root", "-oDebug::NoLocking=1",
                        "-oAPT::Architecture=amd64", "-oAPT::Architectures::=amd64",
                        "-oAPT::Architectures::=arm64"]

    def __call__(self, program: str, *arguments: str, at: str = "") -> subprocess.CompletedProcess:
        """The program run with the options; `at`, a time that faketime gives it in place of the clock's."""
        clock = ["faketime", at] if at else []
        result = subprocess.run([*clock, program, *self.options, *arguments], cwd=self.folder / "downloads",
                                capture_output=True, text=True, timeout=300, check=False,
                                env={**os.environ, "APT_CONFIG": str(self.folder / "apt.conf")})
        print(f"{program} {' '.join(arguments)}: status {result.returncode}\n{result.stdout}{result.stderr}")
        return result


def sources_for(address: str, keyring: pathlib.Path) -> str:
    """The README's .sources file, for the repository at `address` and a keyring where the test keeps it."""
    text = recipes.of_documents(SOURCE)["apt-sources"]
    uri = re.search(r"^URIs: (.*)$", text, re.MULTILINE).group(1)
    signed_by = re.search(r"^Signed-By: (.*)$", text, re.MULTILINE).group(1)
    return text.replace(uri, f"{address}/debian").replace(signed_by, str(keyring))


@pytest.fixture
def keyring(release, tmp_path) -> pathlib.Path:
    """The keyring at the repository's root, where a user fetches it from, installed where the test keeps it."""
    installed = tmp_path / "mkbcrypt-archive-keyring.pgp"
    shutil.copy(release / "debian" / "mkbcrypt-archive-keyring.pgp", installed)
    return installed


def test_apt_checks_the_signature_and_downloads_the_package_for_amd64_and_arm64(release, keyring, tmp_path):
    with served(release) as address:
        apt = Apt(tmp_path / "apt", sources_for(address, keyring))
        assert apt("apt-get", "update").returncode == 0
        policy = apt("apt-cache", "policy", "mkbcrypt", "mkbcrypt:arm64").stdout
        assert policy.count(f"Candidate: {VERSION}\n") == 2, policy
        for arch, name in (("amd64", "mkbcrypt"), ("arm64", "mkbcrypt:arm64")):
            assert apt("apt-get", "download", name).returncode == 0
            package = tmp_path / "apt" / "downloads" / f"mkbcrypt_{VERSION}_{arch}.deb"
            assert package.read_bytes() == (release / package.name).read_bytes()
            unpacked = tmp_path / arch
            subprocess.run(["dpkg-deb", "-x", package, unpacked], check=True)
            assert_hashes_its_argument([*emulator(arch), unpacked / "usr" / "bin" / "mkbcrypt"])


def release_field(release: pathlib.Path, name: str) -> datetime.datetime:
    """A date field of the repository's Release."""
    text = (release / "debian/dists/stable/Release").read_text()
    value = re.search(rf"^{name}: (.*)$", text, re.MULTILINE).group(1)
    return datetime.datetime.strptime(value, "%a, %d %b %Y %H:%M:%S UTC").replace(tzinfo=datetime.timezone.utc)


def test_the_release_is_valid_for_a_year_from_its_date(release, commit_time):
    assert release_field(release, "Date").timestamp() == commit_time
    assert release_field(release, "Valid-Until") - release_field(release, "Date") == datetime.timedelta(days=365)


# How an index or its key is changed, or the repository served when it is no longer valid (a frozen
# mirror), and what apt says when it refuses it.
REFUSALS = {
    "a Packages file": ("Hash Sum mismatch", "File has unexpected size"),
    "another key": ("NO_PUBKEY", "not signed", "Missing key"),
    "a day past Valid-Until": ("is expired",),
}


@pytest.mark.parametrize("change", REFUSALS)
def test_apt_refuses_a_changed_index_another_key_or_a_repository_past_its_validity(release, keyring, other_keyring,
                                                                                   change, tmp_path):
    served_folder = tmp_path / "served"
    shutil.copytree(release / "debian", served_folder / "debian")
    at = ""
    if change == "a Packages file":
        packages = served_folder / "debian/dists/stable/main/binary-amd64/Packages"
        packages.write_text(packages.read_text().replace("Priority: optional", "Priority: required", 1))
        (packages.parent / "Packages.gz").unlink()
    elif change == "another key":
        shutil.copy(other_keyring, keyring)
    else:
        at = (release_field(release, "Valid-Until") + datetime.timedelta(days=1)).strftime("%Y-%m-%d %H:%M:%S")
    with served(served_folder) as address:
        apt = Apt(tmp_path / "apt", sources_for(address, keyring))
        result = apt("apt-get", "update", at=at)
    assert result.returncode != 0
    said = result.stdout + result.stderr
    assert any(words in said for words in REFUSALS[change]), said
    assert apt("apt-cache", "policy", "mkbcrypt").stdout.count(VERSION) == 0


def test_a_client_that_fetches_release_gpg_alone_takes_it(release, keyring, tmp_path):
    # Some clients and proxies fetch Release and Release.gpg, never InRelease; apt refuses a binary Release.gpg.
    served_folder = tmp_path / "served"
    shutil.copytree(release / "debian", served_folder / "debian")
    (served_folder / "debian/dists/stable/InRelease").unlink()
    with served(served_folder) as address:
        apt = Apt(tmp_path / "apt", sources_for(address, keyring))
        assert apt("apt-get", "update").returncode == 0
        assert f"Candidate: {VERSION}\n" in apt("apt-cache", "policy", "mkbcrypt").stdout


@pytest.mark.xdist_group("another_clone")  # made once, for this check and test_files' (conftest.clone_release)
def test_a_later_release_keeps_this_version_and_apt_offers_the_upgrade(later_release, keyring, tmp_path):
    installed = f"""Package: mkbcrypt
Status: install ok installed
Priority: optional
Section: admin
Architecture: amd64
Version: {VERSION}
Maintainer: mkbcrypt maintainers <maintainers@mkbcrypt.invalid>
Description: write the bcrypt hash of a password

"""
    with served(later_release) as address:
        apt = Apt(tmp_path / "apt", sources_for(address, keyring), installed)
        assert apt("apt-get", "update").returncode == 0
        policy = apt("apt-cache", "policy", "mkbcrypt").stdout
        later = later_version()
        assert f"Installed: {VERSION}\n" in policy and f"Candidate: {later}\n" in policy, policy
        # The older version is still in the repository (apt lists the installed one apart, from the status).
        assert re.search(rf"^     {re.escape(VERSION)} 500\n        500 {address}/debian stable/main amd64 Packages$",
                         policy, re.MULTILINE), "the older version is kept"
        upgrade = apt("apt-get", "--simulate", "upgrade")
        assert f"Inst mkbcrypt [{VERSION}] ({later} " in upgrade.stdout
