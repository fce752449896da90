# SPDX-License-Identifier: MIT
"""Shared helpers of the installation and release tests."""
import pathlib
import subprocess



def run(argv, **kwargs) -> subprocess.CompletedProcess:
    """Runs a command, capturing its output as text; fails the test with that output if it fails."""
    kwargs.setdefault("text", True)
    result = subprocess.run(argv, capture_output=True, check=False, **kwargs)
    assert result.returncode == 0, f"{argv} exited {result.returncode}:\n{result.stdout}\n{result.stderr}"
    return result



def assert_gzip_without_name_or_time(path: pathlib.Path) -> None:
    """gzip -n: no original file name (FLG.FNAME) and a zero MTIME, so the bytes depend on the content only."""
    header = path.read_bytes()[:10]
    assert header[:2] == b"\x1f\x8b", path
    assert header[3] & 0x08 == 0, f"{path} records a file name"
    assert header[4:8] == b"\0\0\0\0", f"{path} records a time"
    assert header[8] == 2, f"{path} is not compressed with -9"
