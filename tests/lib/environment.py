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

import pytest

import containers
# The machine's facts, which the scripts read too (scripts/lib/machine.py), are the tests' as well.
from machine import (CAP_SETGID, CAP_SETUID, CAP_SYS_ADMIN, CAP_SYS_PTRACE, CAPABILITY_NAMES, debian_release,
                     has_capability, is_root, missing_capabilities, root_is_a_mount_point)

NEEDS = "needs "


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


PROBED = {}  # podman's configuration file: why no container runs with it ("" where one does)


def skip_unless_containers_run(settings: dict, program: pathlib.Path) -> None:
    """Skips the check where no container runs, with podman's reason (containers.py, the tests' podman);
    fails it where one must run. The place is tried once for each configuration."""
    configuration = settings["CONTAINERS_CONF"]
    if configuration not in PROBED:
        PROBED[configuration] = containers.why_no_container_runs(settings, program)
    if reason := PROBED[configuration]:
        if containers.containers_must_run():
            pytest.fail(f"no container runs on this machine, where one must: {reason}")
        skip_for_environment(f"a place where a container runs; here {reason}")


# What the tests take from here, the machine's facts among them.
__all__ = ["CAPABILITY_NAMES", "CAP_SETGID", "CAP_SETUID", "CAP_SYS_ADMIN", "CAP_SYS_PTRACE", "NEEDS",
           "PRIVATE_MOUNTS_NEED", "checker_environment", "debian_release", "debugger_launcher", "has_capability",
           "is_root", "missing_capabilities", "own_mount_namespace", "private_mount_options", "ptrace_scope",
           "root_is_a_mount_point", "skip_for_environment",
           "skip_unless_containers_run"]
