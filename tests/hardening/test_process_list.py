# SPDX-License-Identifier: MIT
"""The administrator's remedy for passwords on command lines: with /proc
mounted with hidepid=invisible (or its number, 2), another user's poller never sees mkbcrypt's command
line, nor that of a control program that shows the password for 0.2 s. Each
check runs in a mount and PID namespace of its own with its own /proc, so the
machine's /proc is never touched; the control mounts it without hidepid and
shows that the same poller reads the other user's command line, password
included, so that the check can fail."""
import os
import pwd
import re
import subprocess

import pytest

import build_facts
import environment

# What hidepid hides is the kernel's doing, the same for every build of mkbcrypt: one build runs it
# (MKBCRYPT_PROCESS_LIST_TEST), natively.
pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("MKBCRYPT_EMULATOR")),
                       reason="runs natively only: /proc shows the emulator under qemu-user"),
    pytest.mark.skipif(os.environ.get("MKBCRYPT_PROCESS_LIST_TEST", "ON") != "ON",
                       reason="the process list is the kernel's, not the build's: one build checks it"),
]

RUNS = 10
# Shows the password, as its $0, for 0.2 s: long enough for the poller to see it however busy the machine is.
CONTROL = ["sh", "-c", "sleep 0.2", "{}"]
PASSWORD = "hidden-from-others-Tr0ub4dor"
PROGRAM_USER = pwd.getpwnam("nobody").pw_uid
POLLER_USER = 65533  # any other user; it needs no account
LINE = re.compile(r"^(\S+): seen in (\d+) of \d+ runs.*readable in (\d+) runs$", re.MULTILINE)


@pytest.fixture(scope="module")
def poll(mkbcrypt):
    """Runs the poller against mkbcrypt and the control in a new mount and PID namespace whose /proc is
    mounted with `options`; returns {program: (runs seen, runs readable)}."""
    missing = environment.missing_capabilities(environment.CAP_SYS_ADMIN, environment.CAP_SETUID,
                                               environment.CAP_SETGID)
    if not environment.is_root() or missing:
        environment.skip_for_environment("root with " + ", ".join(missing or ["CAP_SYS_ADMIN"]) +
                                         " to mount a /proc of its own and run two users")
    if build_facts.of_the_program()["cxx_runtime"] == "OFF":
        pytest.skip("the poller needs the C++ runtime, which this build's toolchain does not link")
    poller = os.environ.get("CMDLINE_POLLER")
    assert poller and os.access(poller, os.X_OK), "set CMDLINE_POLLER to the built helper"

    namespace = environment.own_mount_namespace("for a /proc of its own")

    def run(options: str) -> dict:
        script = f'mount -t proc -o "{options}" proc /proc || exit 97; exec "$@"'
        result = subprocess.run(
            [*namespace, "--pid", "--fork", "sh", "-c", script, "sh",
             poller, "--users", f"{PROGRAM_USER}:{POLLER_USER}", str(RUNS),
             "--", "mkbcrypt", str(mkbcrypt), "{}", "--", "control", *CONTROL],
            input=PASSWORD + "\n", capture_output=True, text=True, timeout=300, check=False)
        assert result.returncode == 0, result.stderr
        print(result.stdout, end="")
        return {name: (int(seen), int(readable)) for name, seen, readable in LINE.findall(result.stdout)}

    return run


@pytest.mark.parametrize("option", ["hidepid=invisible", "hidepid=2"])
def test_with_hidepid_another_user_never_sees_the_password(poll, option):
    assert poll(option) == {"mkbcrypt": (0, 0), "control": (0, 0)}


def test_control_on_an_ordinary_proc_another_user_reads_it(poll):
    assert poll("rw")["control"] == (RUNS, RUNS)
