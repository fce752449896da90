# SPDX-License-Identifier: MIT
"""What this machine and account are, for the scripts and the tests alike: root or not, the process's
capabilities, a chroot, the Debian release. tests/lib/environment.py builds the tests' skips on these."""
import os
import pathlib
import re

# Capability numbers, from linux/capability.h.
CAP_SETGID, CAP_SETUID, CAP_SYS_PTRACE, CAP_SYS_ADMIN = 6, 7, 19, 21
CAPABILITY_NAMES = {CAP_SETGID: "CAP_SETGID", CAP_SETUID: "CAP_SETUID", CAP_SYS_PTRACE: "CAP_SYS_PTRACE",
                    CAP_SYS_ADMIN: "CAP_SYS_ADMIN"}


def debian_release() -> str:
    """The Debian release this runs on (12, 13), from /etc/os-release; empty for testing, which has none."""
    found = re.search(r'^VERSION_ID="?([0-9]+)', pathlib.Path("/etc/os-release").read_text(), re.MULTILINE)
    return found.group(1) if found else ""


def is_root() -> bool:
    return os.geteuid() == 0


def has_capability(number: int) -> bool:
    """Whether this process holds the capability in its effective set."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> number & 1)
    return False


def missing_capabilities(*numbers: int) -> list:
    return [CAPABILITY_NAMES[number] for number in numbers if not has_capability(number)]


def root_is_a_mount_point() -> bool:
    """False in a chroot: mountinfo lists mounts relative to the process's root, and a chroot's root is a
    folder, not a mount, so no mount is listed at "/"."""
    return any(line.split()[4] == "/" for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines())
