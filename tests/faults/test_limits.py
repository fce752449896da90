# SPDX-License-Identifier: MIT
"""Resource limits that a caller can set, and a disk that fills up, side by
side with mkpasswd: under each, mkbcrypt hashes or fails with nothing on
standard output; and it hashes under every stack and address-space limit
under which mkpasswd does."""
import os
import resource
import subprocess

import pytest

import environment
from conftest import describe_peer, judge, run_limited

KIB = 1024
MIB = 1024 * KIB

# The static program's needs are its own and its C library's; a dynamic
# build's (the valgrind preset's, the RPM's) are also those of the dynamic
# loader, which answers a library it cannot open or map with status 127, as it
# does for mkpasswd.
if os.environ.get("MKBCRYPT_C_LIBRARY") == "musl":
    BUILD = "musl"
else:
    BUILD = "glibc dynamic" if os.environ.get("MKBCRYPT_LINK_MODE") == "dynamic" else "glibc static"

# Where the C library's start-up gives up before main, it ends the process its own way: a crash with no
# message (Debian 12) or status 127 with its message (later releases).
START_UP_GIVES_UP = {"killed by SIGSEGV", "status 127"}

# name, limits, standard output to a file (else a pipe), what mkbcrypt may do: glibc static, glibc dynamic, musl
# (static). musl's start-up needs neither the heap nor more than the program's own pages, so where glibc's
# gives up before main, musl's build hashes.
CASES = [
    ("stack 16 KiB", {resource.RLIMIT_STACK: 16 * KIB}, False, ({"hash"}, {"hash"}, {"hash"})),
    ("address space 2 MiB", {resource.RLIMIT_AS: 2 * MIB}, False, ({"hash"}, {"status 127"}, {"hash"})),
    # Less than the glibc program and its stack: the kernel ends the exec.
    ("address space 512 KiB", {resource.RLIMIT_AS: 512 * KIB}, False,
     ({"killed by SIGSEGV"}, {"status 127"}, {"hash"})),
    # glibc's start-up takes its thread block from the data segment.
    ("data segment 64 KiB", {resource.RLIMIT_DATA: 64 * KIB}, False, (START_UP_GIVES_UP, {"status 127"}, {"hash"})),
    ("no descriptor may be opened", {resource.RLIMIT_NOFILE: 0}, False, ({"hash"}, {"status 127"}, {"hash"})),
    ("CPU time 1 s", {resource.RLIMIT_CPU: 1}, False, ({"hash"}, {"hash"}, {"hash"})),
    # The kernel would shorten a write that crosses the file-size limit and
    # raise SIGXFSZ at the next: mkbcrypt refuses before it writes a byte.
    ("file size 0, output to a file", {resource.RLIMIT_FSIZE: 0}, True, ({"status 2"},) * 3),
    ("file size 59 bytes, output to a file", {resource.RLIMIT_FSIZE: 59}, True, ({"status 2"},) * 3),
    ("file size 60 bytes, output to a file", {resource.RLIMIT_FSIZE: 60}, True, ({"hash"},) * 3),
]
COLUMN = {"glibc static": 0, "glibc dynamic": 1, "musl": 2}[BUILD]


@pytest.mark.parametrize("name, limits, to_file, expected", CASES, ids=[case[0] for case in CASES])
def test_under_each_limit_the_hash_is_whole_or_absent(programs, tmp_path, name, limits, to_file, expected):
    if resource.RLIMIT_CPU in limits and os.environ.get("MKBCRYPT_OPTIMISED") == "OFF":
        pytest.skip("an unoptimised hash may take more than a second of CPU")
    outcomes = {}
    for program, argv in programs.items():
        output = tmp_path / f"{program}.out" if to_file else None
        outcomes[program] = run_limited(argv, limits, output=output)
    print(f"{name}: mkbcrypt {judge(outcomes['mkbcrypt'])}; mkpasswd {describe_peer(outcomes['mkpasswd'])}")
    assert judge(outcomes["mkbcrypt"]) in expected[COLUMN]
    if to_file and expected[COLUMN] == {"status 2"}:
        assert outcomes["mkbcrypt"].stderr == b"mkbcrypt: cannot write to standard output: File too large\n"


def hashes(argv: list, limits: dict, env: dict = None) -> bool:
    """Whether argv hashes, with address randomisation off so that every run lays out its memory alike;
    mkbcrypt is held to its promise on the way."""
    run = run_limited(argv, limits, env=env, fixed=True)
    return (judge(run) if argv[0].endswith("/mkbcrypt") else describe_peer(run)) == "hash"


def smallest_limit(argv: list, kind: int, high: int, step: int) -> int:
    """The smallest value of the limit `kind`, to `step`, under which argv hashes, by bisection."""
    low = 0
    assert hashes(argv, {kind: high}), argv
    if hashes(argv, {kind: low}):
        return low
    while high - low > step:
        middle = (low + high) // 2
        if hashes(argv, {kind: middle}):
            high = middle
        else:
            low = middle
    return high


def largest_environment(argv: list, limits: dict) -> int:
    """The most bytes of environment with which argv still hashes under `limits`: what is left of the stack
    once the program has taken what it needs."""
    low, high = 0, 64 * KIB
    assert hashes(argv, limits) and not hashes(argv, limits, env={"PAD": "x" * high}), argv
    while high - low > 1:
        middle = (low + high) // 2
        if hashes(argv, limits, env={"PAD": "x" * middle}):
            low = middle
        else:
            high = middle
    return low


@pytest.mark.parametrize("kind, high, step", [
    (resource.RLIMIT_STACK, 1 * MIB, 1),
    (resource.RLIMIT_AS, 64 * MIB, 4 * KIB),
], ids=["stack", "address-space"])
def test_hashes_under_the_smallest_limit_that_mkpasswd_hashes_under(programs, fixed_layout, kind, high, step):
    ours = smallest_limit(programs["mkbcrypt"], kind, high, step)
    theirs = smallest_limit(programs["mkpasswd"], kind, high, step)
    print(f"smallest limit: mkbcrypt {ours} bytes, mkpasswd {theirs} bytes")
    assert ours <= theirs


def test_at_that_stack_limit_hashes_with_every_environment_that_mkpasswd_hashes_with(programs, fixed_layout):
    # The kernel grows the stack by whole pages, so the smallest limits tie
    # at a page boundary; the room left below that limit tells the programs apart.
    limit = {resource.RLIMIT_STACK: smallest_limit(programs["mkpasswd"], resource.RLIMIT_STACK, 1 * MIB, 1)}
    theirs = largest_environment(programs["mkpasswd"], limit)
    ours = largest_environment(programs["mkbcrypt"], limit)
    print(f"under a stack limit of {limit[resource.RLIMIT_STACK]} bytes, the largest environment: "
          f"mkbcrypt {ours} bytes, mkpasswd {theirs} bytes")
    assert ours >= theirs


# Mounts a file system of one page in a mount namespace of its own, fills a
# file to 30 bytes short of its end, appends the program's standard output to
# it, and prints the program's status on one line and then what it appended.
FULL_DISK = """
disk=$1; shift
mount -t tmpfs -o size=4k tmpfs "$disk" || exit 97
head -c 4066 /dev/zero > "$disk/file"
"$@" >> "$disk/file"
echo $?
tail -c +4067 "$disk/file"
"""


def test_a_disk_that_fills_up_within_the_hash_takes_none_of_it(programs, tmp_path):
    (tmp_path / "disk").mkdir()
    appended = {}
    for program, argv in programs.items():
        namespace = environment.own_mount_namespace("to mount a small file system")
        result = subprocess.run([*namespace, "sh", "-c", FULL_DISK, "sh", tmp_path / "disk", *argv],
                                capture_output=True, timeout=60, check=False)
        if result.returncode != 0:
            environment.skip_for_environment(f"a mount namespace of its own ({' '.join(namespace)}), "
                                             "which this account or container may not make")
        status, _, appended[program] = result.stdout.partition(b"\n")
        print(f"a disk full 30 bytes into the hash: {program} status {int(status)}, "
              f"{len(appended[program])} bytes appended")
        if program == "mkbcrypt":
            assert (int(status), result.stderr) == (2, b"mkbcrypt: cannot write to standard output: "
                                                       b"No space left on device\n")
    assert appended["mkbcrypt"] == b""
