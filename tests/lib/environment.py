# SPDX-License-Identifier: MIT
"""What the account and the machine that run the tests allow: root or not,
the process's capabilities, a chroot, the kernel's ptrace policy. A check
that this rules out is skipped before it starts, with `skip_for_environment`,
whose reason says in one line what the check needs. pytest writes each skip,
with its reason, in the suite's JUnit file, where the test command lists and
counts it (scripts/run/results.py)."""
import errno
import os
import pathlib
import re

import pytest

NEEDS = "needs "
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


def private_mount_options() -> list:
    """The unshare options for a mount namespace whose new mounts reach no other namespace, or [] where there
    is none to be had. Where / is a mount point, unshare makes every mount of the new namespace private. In
    a chroot it cannot (its root is a folder, not a mount), but a namespace of its own is private already
    when no mount in sight propagates: no shared: tag in mountinfo, as under a root mount that is private.
    A mount made where one does could reach the machine's own namespace and outlive the test."""
    if root_is_a_mount_point():
        return ["--mount", "--propagation", "private"]
    if not any("shared:" in line for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines()):
        return ["--mount", "--propagation", "unchanged"]
    return []


PRIVATE_MOUNTS_NEED = "a mount namespace whose mounts stay private: / a mount point, or no mount that propagates"


def own_mount_namespace(purpose: str) -> list:
    """The command prefix that runs a program in a mount namespace of its own whose mounts stay private, or
    a skip. Root with CAP_SYS_ADMIN makes one as private_mount_options says; anyone else makes a user
    namespace too, whose mounts never leave it (which the kernel refuses in a chroot)."""
    if is_root() and has_capability(CAP_SYS_ADMIN):
        if options := private_mount_options():
            return ["unshare", *options]
        skip_for_environment(f"{PRIVATE_MOUNTS_NEED}, {purpose}")
    return ["unshare", "--user", "--map-root-user", "--mount"]


def ptrace_scope() -> int:
    """Yama's ptrace_scope, 0 where Yama is not built in."""
    yama = pathlib.Path("/proc/sys/kernel/yama/ptrace_scope")
    return int(yama.read_text()) if yama.exists() else 0


def debugger_launcher() -> list:
    """What a debugger starts mkbcrypt through, or a skip. A debugger without CAP_SYS_PTRACE may not read the
    memory or the mappings of a process that is not dumpable, so there the seccomp gate (SYSCALL_GATE)
    refuses mkbcrypt's prctl call and the process stays dumpable; everything else about it is the same."""
    may_trace_anyone = has_capability(CAP_SYS_PTRACE)  # root without it is refused too
    scope = ptrace_scope()
    if scope == 3 or (scope == 2 and not may_trace_anyone):
        skip_for_environment(f"a debugger, which Yama's ptrace_scope {scope} keeps out")
    if may_trace_anyone:
        return []
    gate = os.environ.get("SYSCALL_GATE")
    assert gate and os.access(gate, os.X_OK), "set SYSCALL_GATE to the built helper"
    return [gate, "prctl", str(errno.EPERM)]


def checker_environment(folder: pathlib.Path) -> dict:
    """The environment for lintian, rpm and rpmlint, which leave files behind: lintian its temporary
    databases in TMPDIR, rpm and rpmlint a package database in ~/.rpmdb. Here both go into `folder`, a
    test's temporary folder, and no user's own settings for the checkers are read."""
    return {**os.environ, "HOME": str(folder), "TMPDIR": str(folder)}


def skip_for_environment(need: str) -> None:
    """Skips the running check for want of a privilege or kernel feature; `need` says which."""
    pytest.skip(NEEDS + need)
