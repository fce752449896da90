# SPDX-License-Identifier: MIT
"""The release folder that scripts/release.sh wrote (MKBCRYPT_RELEASE_DIR),
and what it must hold: each architecture that the test command built
(MKBCRYPT_ARCHITECTURES), named after the version of the source tree
(MKBCRYPT_SOURCE_DIR)."""
import dataclasses
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
RELEASE = pathlib.Path(os.environ.get("MKBCRYPT_RELEASE_DIR", ""))
ARCHITECTURES = os.environ.get("MKBCRYPT_ARCHITECTURES", "").split()
VERSION = re.search(r"^project\(mkbcrypt VERSION ([0-9.]+) ", (SOURCE / "CMakeLists.txt").read_text(),
                    re.MULTILINE).group(1) if (SOURCE / "CMakeLists.txt").is_file() else ""


@dataclasses.dataclass(frozen=True)
class Machine:
    """What an architecture's ELF header says: its class (1: 32-bit, 2: 64-bit), byte order (1: little,
    2: big), machine number, and for 32-bit ARM the float ABI flag of e_flags (0x400 hard, 0x200 soft)."""
    elf_class: int
    byte_order: int
    machine: int
    arm_float: int = 0


MACHINES = {
    "amd64": Machine(2, 1, 62), "arm64": Machine(2, 1, 183), "armel": Machine(1, 1, 40, 0x200),
    "armhf": Machine(1, 1, 40, 0x400), "i386": Machine(1, 1, 3), "mips64el": Machine(2, 1, 8),
    "ppc64el": Machine(2, 1, 21), "riscv64": Machine(2, 1, 243), "s390x": Machine(2, 2, 22),
}


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def toolchain_setting(arch: str, name: str) -> str:
    """A setting of the architecture's toolchain file, cmake/toolchains/ARCH.cmake."""
    text = (SOURCE / "cmake" / "toolchains" / f"{arch}.cmake").read_text()
    return re.search(rf"^set\({name} (.*)\)$", text, re.MULTILINE).group(1)


def emulator(arch: str) -> list:
    """What runs the architecture's static program here: nothing for amd64, else its qemu-user emulator."""
    if arch == "amd64":
        return []
    qemu = toolchain_setting(arch, "MKBCRYPT_CROSS_QEMU")
    found = shutil.which(f"{qemu}-static") or shutil.which(qemu)
    assert found, f"{qemu}: install Debian's qemu-user-static"
    return [found]


def expected_files() -> set:
    per_architecture = {f"mkbcrypt-{VERSION}-{arch}.tar.gz" for arch in ARCHITECTURES} | \
        {f"mkbcrypt_{VERSION}_{arch}.deb" for arch in ARCHITECTURES}
    return per_architecture | {f"mkbcrypt-{VERSION}.tar.gz", f"mkbcrypt-{VERSION}-1.x86_64.rpm",
                               f"mkbcrypt-{VERSION}-image.tar", "SHA256SUMS"}


@pytest.fixture(scope="session")
def release() -> pathlib.Path:
    assert (RELEASE / "SHA256SUMS").is_file(), "set MKBCRYPT_RELEASE_DIR to the folder scripts/release.sh wrote"
    assert VERSION and ARCHITECTURES, "set MKBCRYPT_SOURCE_DIR and MKBCRYPT_ARCHITECTURES"
    return RELEASE


@pytest.fixture(scope="session")
def commit_time() -> int:
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=SOURCE, capture_output=True, text=True,
                              check=True).stdout)


def program_of(release: pathlib.Path, arch: str) -> bytes:
    """The program in the architecture's tarball."""
    with tarfile.open(release / f"mkbcrypt-{VERSION}-{arch}.tar.gz") as archive:
        return archive.extractfile(f"mkbcrypt-{VERSION}-{arch}/mkbcrypt").read()
