# SPDX-License-Identifier: MIT
"""Installation as a user or a packager does it: cmake --install, the manual
page, and the Debian package built by cpack, checked by lintian, unpacked and run."""
import datetime
import gzip
import os
import pathlib
import re
import subprocess

import pytest

import build_facts
import lintian
from conftest import assert_gzip_without_name_or_time, run
from environment import checker_environment
from hashes_its_argument import assert_hashes_its_argument

BUILD = pathlib.Path(os.environ.get("BUILD_DIR", ""))
FACTS = build_facts.read(BUILD) if (BUILD / build_facts.FILE_NAME).is_file() else {}
VERSION = FACTS.get("version", "")
LINK_MODE = FACTS.get("link_mode", "")
DOC_FILES = {"usr/share/doc/mkbcrypt/copyright", "usr/share/doc/mkbcrypt/changelog.gz"}


@pytest.fixture(scope="module", autouse=True)
def configured():
    assert (BUILD / "CMakeCache.txt").is_file(), "set BUILD_DIR to a configured and built tree"
    assert VERSION and LINK_MODE, f"{BUILD / build_facts.FILE_NAME} gives no version or link mode"


@pytest.fixture(scope="module")
def debian_package(tmp_path_factory) -> pathlib.Path:
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD)
    architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
    package = out / f"mkbcrypt_{VERSION}_{architecture}.deb"
    assert package.is_file(), sorted(p.name for p in out.iterdir())
    return package


def test_install_puts_program_manual_and_documents_under_the_prefix(tmp_path):
    run(["cmake", "--install", BUILD, "--prefix", tmp_path])
    assert_hashes_its_argument([tmp_path / "bin" / "mkbcrypt"])
    page = tmp_path / "share" / "man" / "man1" / "mkbcrypt.1.gz"
    assert_gzip_without_name_or_time(page)
    header = gzip.decompress(page.read_bytes()).decode().splitlines()[1]
    assert f'{VERSION}" "User Commands"' in header  # the .TH line names the version
    doc = tmp_path / "share" / "doc" / "mkbcrypt"
    assert (doc / "copyright").read_text().startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert_gzip_without_name_or_time(doc / "changelog.gz")
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"mkbcrypt ({VERSION}) unstable; urgency=medium\n")
    # The page is dated as the version it describes, a snapshot's by its commit, not by the version before it.
    signed = re.search(r"^ -- .+  \w{3}, (\d\d \w{3} \d{4}) ", changelog, re.MULTILINE).group(1)
    assert header.split()[3] == datetime.datetime.strptime(signed, "%d %b %Y").strftime("%Y-%m-%d"), header


def test_manual_page_passes_mandoc_lint():
    result = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", BUILD / "mkbcrypt.1"],
                            capture_output=True, text=True, check=False)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_debian_package_passes_lintian_pedantic(debian_package, tmp_path):
    assert lintian.complaints(debian_package, checker_environment(tmp_path)) == []


def test_debian_package_holds_its_files_and_fields_and_runs(debian_package, tmp_path):
    listing = run(["dpkg-deb", "--contents", debian_package]).stdout.splitlines()
    files = {line.split()[-1].removeprefix("./") for line in listing if not line.startswith("d")}
    expected = {"usr/bin/mkbcrypt", "usr/share/man/man1/mkbcrypt.1.gz"} | DOC_FILES
    if LINK_MODE == "static-pie":
        expected.add("usr/share/lintian/overrides/mkbcrypt")
    assert files == expected

    fields = {name: run(["dpkg-deb", "-f", debian_package, name]).stdout.strip()
              for name in ("Package", "Version", "Maintainer", "Section", "Description")}
    assert (fields["Package"], fields["Version"], fields["Section"]) == ("mkbcrypt", VERSION, "admin")
    maintainer = run(["cmake", "-L", "-N", BUILD]).stdout
    assert f"MKBCRYPT_MAINTAINER:STRING={fields['Maintainer']}" in maintainer.splitlines()
    assert len(fields["Description"].splitlines()) > 1  # a summary and a long description

    root = tmp_path / "root"
    run(["dpkg-deb", "-x", debian_package, root])
    assert_hashes_its_argument([root / "usr" / "bin" / "mkbcrypt"])


FAILING_GIT = "#!/bin/sh\necho 'git: cannot read the repository' >&2\nexit 128\n"


@pytest.mark.parametrize("settings, git_fails, outcome", [
    # A distribution's build without its tests (debhelper's nocheck): no GoogleTest needed, the program built.
    (["-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], False, "built"),
    # A git that fails stops configure with its reason, rather than name the build from nothing.
    (["-DMKBCRYPT_TESTS=OFF"], True, "git: cannot read the repository"),
    # The packager names the version, and git is not asked.
    (["-DMKBCRYPT_TESTS=OFF", "-DMKBCRYPT_VERSION=9.8.7"], True, "built"),
    # An export of the commit, with neither its history nor VERSION, is no version that it could name.
    (["-DMKBCRYPT_TESTS=OFF"], "exported", "set MKBCRYPT_VERSION (-DMKBCRYPT_VERSION=...) to name it"),
    # Debian's noopt (Policy 4.9.1): unoptimised and dynamic, the program still needs the C library alone.
    (["-DMKBCRYPT_TESTS=OFF", "-DCMAKE_BUILD_TYPE=None", "-DCMAKE_CXX_FLAGS=-O0 -g", "-DMKBCRYPT_STATIC=OFF"], False,
     "built"),
    # The packager's own tools write the copyright, the changelog and the lintian overrides.
    (["-DMKBCRYPT_TESTS=OFF", "-DMKBCRYPT_INSTALL_COPYRIGHT=OFF", "-DMKBCRYPT_INSTALL_CHANGELOG=OFF",
      "-DMKBCRYPT_INSTALL_LINTIAN_OVERRIDES=OFF"], False, "built"),
], ids=["without-tests", "git-fails", "version-given", "exported", "noopt", "without-package-files"])
def test_a_packagers_configure(tmp_path, settings, git_fails, outcome):
    source = pathlib.Path(__file__).resolve().parents[2]
    path = os.environ["PATH"]
    if git_fails == "exported":
        if not (source / ".git").exists():
            pytest.skip("needs the project's git checkout, to export its commit")
        # The tracked files as they stand, as git archive exports a commit's.
        exported = subprocess.run("git ls-files -z | tar --null -T - -c", shell=True, cwd=source,
                                  capture_output=True, check=True).stdout
        (tmp_path / "export").mkdir()
        subprocess.run(["tar", "-x", "-C", tmp_path / "export"], input=exported, check=True)
        source = tmp_path / "export"
    elif git_fails:
        (tmp_path / "bin").mkdir()
        (tmp_path / "bin" / "git").write_text(FAILING_GIT)
        (tmp_path / "bin" / "git").chmod(0o755)
        path = f"{tmp_path / 'bin'}:{path}"
    environment = {**os.environ, "PATH": path}
    configured = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build", *settings], capture_output=True,
                                text=True, env=environment, check=False)
    if outcome != "built":
        assert configured.returncode != 0 and outcome in " ".join(configured.stderr.split()), configured.stderr
        return
    assert configured.returncode == 0, configured.stderr
    run(["cmake", "--build", tmp_path / "build", "-j", str(os.cpu_count())], env=environment)
    assert_hashes_its_argument([tmp_path / "build" / "mkbcrypt"])
    # No C++ runtime, optimised or not (src/main.cpp says why): what it needs is the C library's.
    dynamic = subprocess.run(["readelf", "-d", tmp_path / "build" / "mkbcrypt"], capture_output=True, text=True,
                             check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert not [name for name in needed if name.startswith(("libstdc++", "libgcc_s", "libc++"))], needed
    if "-DMKBCRYPT_STATIC=OFF" in settings:
        assert needed, "a dynamic program names the C library"
    if "-DMKBCRYPT_VERSION=9.8.7" in settings:
        assert "mkbcrypt 9.8.7" in (tmp_path / "build" / "mkbcrypt.1").read_text().splitlines()[1]
    run(["cmake", "--install", tmp_path / "build", "--prefix", tmp_path / "usr"], env=environment)
    installed = {str(path.relative_to(tmp_path / "usr")) for path in (tmp_path / "usr").rglob("*") if path.is_file()}
    program_and_page = {"bin/mkbcrypt", "share/man/man1/mkbcrypt.1.gz"}
    if "-DMKBCRYPT_INSTALL_COPYRIGHT=OFF" in settings:
        assert installed == program_and_page
    else:
        documents = {"share/doc/mkbcrypt/copyright", "share/doc/mkbcrypt/changelog.gz"}
        assert installed >= program_and_page | documents
        # A static program also gets the lintian override that says why it is static.
        assert (installed > program_and_page | documents) == ("-DMKBCRYPT_STATIC=OFF" not in settings), installed


def test_the_musl_preset_turns_its_tests_on_again_after_the_readmes_package_route(tmp_path):
    # The README's package route configures build/musl with MKBCRYPT_TESTS=OFF; the test command's musl job
    # then configures it by its preset alone, and must find its tests (its test preset fails on none).
    source = pathlib.Path(__file__).resolve().parents[2]
    folder = tmp_path / "musl"

    def listed() -> int:
        said = run(["ctest", "--test-dir", folder, "-N"]).stdout
        return int(re.search(r"Total Tests: (\d+)", said).group(1))

    run(["cmake", "--preset", "musl", "-B", folder, "-DMKBCRYPT_TESTS=OFF"], cwd=source)
    assert listed() == 0, "the control: the package route's configure has no tests"
    run(["cmake", "--preset", "musl", "-B", folder], cwd=source)
    assert listed() > 0
