"""Installation as a user or a packager does it: cmake --install, the manual
page, and the Debian package built by cpack, unpacked and run."""
import os
import pathlib
import subprocess

import bcrypt
import pytest

BUILD = pathlib.Path(os.environ.get("BUILD_DIR", ""))
VERSION = os.environ.get("MKBCRYPT_VERSION", "")


@pytest.fixture(scope="module", autouse=True)
def configured():
    assert (BUILD / "CMakeCache.txt").is_file(), "set BUILD_DIR to a configured and built tree"
    assert VERSION, "set MKBCRYPT_VERSION to the project version"


def assert_hashes(program: pathlib.Path) -> None:
    result = subprocess.run([program, b"install-check \xc3\xa9"], capture_output=True, timeout=30, check=False)
    assert (result.returncode, result.stderr) == (0, b"")
    assert bcrypt.checkpw(b"install-check \xc3\xa9", result.stdout)


def test_install_puts_program_and_manual_under_the_prefix(tmp_path):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", tmp_path], check=True, capture_output=True)
    assert_hashes(tmp_path / "bin" / "mkbcrypt")
    manual = (tmp_path / "share" / "man" / "man1" / "mkbcrypt.1").read_text()
    assert f"mkbcrypt {VERSION}" in manual.splitlines()[0]


def test_manual_page_passes_mandoc_lint():
    result = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", BUILD / "mkbcrypt.1"],
                            capture_output=True, text=True, check=False)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_debian_package_installs_a_working_program(tmp_path):
    subprocess.run(["cpack", "-G", "DEB", "-B", tmp_path / "out"], cwd=BUILD, check=True, capture_output=True)
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    package = tmp_path / "out" / f"mkbcrypt_{VERSION}_{architecture}.deb"
    assert package.is_file(), sorted(p.name for p in (tmp_path / "out").iterdir())

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Description"):
        fields[name] = subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True, text=True,
                                      check=True).stdout.strip()
    assert fields["Package"] == "mkbcrypt"
    assert fields["Version"] == VERSION
    assert fields["Architecture"] == architecture
    assert "<" in fields["Maintainer"] and fields["Maintainer"].endswith(">")
    assert fields["Section"] == "admin"
    assert len(fields["Description"].splitlines()) > 1  # a summary and a long description

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)
    assert_hashes(root / "usr" / "bin" / "mkbcrypt")
    assert (root / "usr" / "share" / "man" / "man1" / "mkbcrypt.1").is_file()
