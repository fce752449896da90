# SPDX-License-Identifier: MIT
"""Shared parts of the hardening tests: the built program, and other builds of
the same tree made beside it with other settings."""
import os
import pathlib
import shlex
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("MKBCRYPT_SOURCE_DIR", ""))
FLAG_VARIABLES = ("CFLAGS", "CPPFLAGS", "CXXFLAGS", "LDFLAGS")  # CMake's defaults for a new build


@pytest.fixture(scope="session")
def mkbcrypt() -> pathlib.Path:
    path = os.environ.get("MKBCRYPT")
    assert path and os.access(path, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    return pathlib.Path(path)


def build_variant(folder: pathlib.Path, *settings: str) -> tuple:
    """Builds mkbcrypt from this tree in `folder` with the compiler, target and build type of the build
    under test (MKBCRYPT_VARIANT_CONFIGURE) and the extra cache `settings`. Returns (program, build output)."""
    if os.environ.get("MKBCRYPT_CXX_FLAGS", "").strip():
        # A distribution's, say: they would harden the variant that must not be, and leaving them out
        # would make it another build.
        pytest.skip("the build under test has compiler flags of its own, which a variant would not share")
    assert (SOURCE / "CMakeLists.txt").is_file(), "set MKBCRYPT_SOURCE_DIR to the source tree"
    environment = {name: value for name, value in os.environ.items() if name not in FLAG_VARIABLES}
    configure = ["cmake", "-S", SOURCE, "-B", folder, "-DMKBCRYPT_TESTS=OFF", "-DMKBCRYPT_WERROR=ON",
                 *shlex.split(os.environ.get("MKBCRYPT_VARIANT_CONFIGURE", "")), *settings]
    output = ""
    for command in (configure, ["cmake", "--build", folder, "--target", "mkbcrypt", "-j", str(os.cpu_count())]):
        result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=600, check=False)
        output += result.stdout + result.stderr
        assert result.returncode == 0, output
    return folder / "mkbcrypt", output
