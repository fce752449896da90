# SPDX-License-Identifier: MIT
"""Shared parts of the hardening tests: the built program, and other builds of
the same tree made beside it with other settings."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from built import built_program

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
FLAG_VARIABLES = ("CFLAGS", "CPPFLAGS", "CXXFLAGS", "LDFLAGS")  # CMake's defaults for a new build
# The compiler's hardening flags, as a distribution's flags may hold them.
HARDENING_FLAG = re.compile(r"^(-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-mbranch-protection=.*|"
                            r"-[DU]_FORTIFY_SOURCE(=.*)?|-ftrivial-auto-var-init=.*|-fzero-call-used-regs=.*)$")


@pytest.fixture(scope="session")
def mkbcrypt() -> pathlib.Path:
    return built_program()


def build_variant(name: str, *settings: str) -> tuple:
    """Builds mkbcrypt from this tree with the compiler, target, build type and compiler flags of the build
    under test (MKBCRYPT_VARIANT_CONFIGURE, MKBCRYPT_CXX_FLAGS: a distribution's, say) and the extra cache
    `settings`, in a new folder `name` beside that build's program: a folder at the same place in every clone,
    so that its compiler cache, if it has one, knows the compiles again. A variant without hardening gets
    those flags less their hardening ones. Returns (program, build output)."""
    assert (SOURCE / "CMakeLists.txt").is_file(), "set MKBCRYPT_SOURCE_DIR to the source tree"
    folder = built_program().parent / "hardening-variants" / name
    shutil.rmtree(folder, ignore_errors=True)
    flags = shlex.split(os.environ.get("MKBCRYPT_CXX_FLAGS", ""))
    if "-DMKBCRYPT_HARDENING=OFF" in settings:
        flags = [flag for flag in flags if not HARDENING_FLAG.match(flag)]
    environment = {name: value for name, value in os.environ.items() if name not in FLAG_VARIABLES}
    configure = ["cmake", "-S", SOURCE, "-B", folder, "-DMKBCRYPT_TESTS=OFF", "-DMKBCRYPT_WERROR=ON",
                 *shlex.split(os.environ.get("MKBCRYPT_VARIANT_CONFIGURE", "")), f"-DCMAKE_CXX_FLAGS={' '.join(flags)}",
                 *settings]
    output = ""
    for command in (configure, ["cmake", "--build", folder, "--target", "mkbcrypt", "-j", str(os.cpu_count())]):
        result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=600, check=False)
        output += result.stdout + result.stderr
        assert result.returncode == 0, output
    return folder / "mkbcrypt", output
