# SPDX-License-Identifier: MIT
"""Resource limits that a caller can set, and a disk that fills up, side by
side with mkpasswd: under each, mkbcrypt hashes or fails with nothing on
standard output; it hashes under every stack and address-space limit under
which mkpasswd does; and its own work takes no more stack than its bound."""
import functools
import os
import platform
import re
import resource
import subprocess

import bcrypt
import pytest

import build_facts
import environment
import messages
from conftest import PASSWORD, describe_peer, judge, run_limited

KIB = 1024
MIB = 1024 * KIB

# The static program's needs are its own and its C library's; a dynamic
# build's (the valgrind preset's, the RPM's) are also those of the dynamic
# loader, which answers a library it cannot open or map with status 127, as it
# does for mkpasswd.
@functools.cache
def facts() -> dict:
    """The facts of the build under test; read once, when a test first asks (tests/scripts reads CASES with
    no build)."""
    return build_facts.of_the_program()


def column() -> int:
    """The column of CASES for the build under test."""
    if facts()["c_library"] == "musl":
        return 2
    return 1 if facts()["link_mode"] == "dynamic" else 0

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


def cpu_seconds_of_a_hash(argv: list) -> float:
    """The CPU time of one run of argv, without limits: its children's user and system time."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, capture_output=True, check=True, timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


@pytest.mark.parametrize("name, limits, to_file, expected", CASES, ids=[case[0] for case in CASES])
def test_under_each_limit_the_hash_is_whole_or_absent(programs, tmp_path, name, limits, to_file, expected):
    if resource.RLIMIT_CPU in limits and facts()["optimised"] == "OFF":
        pytest.skip("an unoptimised hash may take more than a second of CPU")
    if resource.RLIMIT_CPU in limits and (taken := cpu_seconds_of_a_hash(programs["mkbcrypt"])) > 0.5:
        # A slow processor (a buildd of another architecture) nears the limit with the hash alone.
        pytest.skip(f"a hash takes {taken:.2f} s of CPU on this {platform.machine()}, too near the 1 s limit to tell")
    outcomes = {}
    for program, argv in programs.items():
        output = tmp_path / f"{program}.out" if to_file else None
        outcomes[program] = run_limited(argv, limits, output=output)
    print(f"{name}: mkbcrypt {judge(outcomes['mkbcrypt'])}; mkpasswd {describe_peer(outcomes['mkpasswd'])}")
    assert judge(outcomes["mkbcrypt"]) in expected[column()]
    if to_file and expected[column()] == {"status 2"}:
        assert outcomes["mkbcrypt"].stderr == messages.line(messages.CANNOT_WRITE, "File too large")


# A log that takes both of mkbcrypt's streams (`>> log 2>&1`), already holding `filled` of the 512 bytes that
# the file-size limit allows: whatever mkbcrypt writes there, the hash or its error line, is whole or absent,
# and the status is 2 whenever the hash is not there. Name, bytes in the log, password, what it gains.
LOG_LIMIT = 512
TOO_LONG_LINE = messages.TOO_LONG
LOG_CASES = [
    ("error line too long for the room", 480, b"a" * 100, b""),
    ("error line that just fits", LOG_LIMIT - len(TOO_LONG_LINE), b"a" * 100, TOO_LONG_LINE),
    ("hash and its error line both too long", 470, PASSWORD, b""),
    ("hash that fits", LOG_LIMIT - 60, PASSWORD, None),
]


@pytest.mark.parametrize("filled, password, gained", [case[1:] for case in LOG_CASES],
                         ids=[case[0] for case in LOG_CASES])
def test_a_log_under_a_file_size_limit_gets_each_line_whole_or_not_at_all(programs, tmp_path, filled, password,
                                                                         gained):
    # The room is worked out from the line's length: first, that the line is the one named.
    unlimited = subprocess.run([programs["mkbcrypt"][0], b"a" * 100], capture_output=True, env={}, timeout=60,
                               check=False)
    assert unlimited.stderr == TOO_LONG_LINE, "the program words the line otherwise than tests/lib/messages.py: " \
        "the wording changed, not the behaviour; name the new line there"
    log = tmp_path / "log"
    log.write_bytes(b"\0" * filled)
    with open(log, "ab") as sink:
        result = subprocess.run([programs["mkbcrypt"][0], password], stdin=subprocess.DEVNULL, stdout=sink,
                                stderr=subprocess.STDOUT, env={}, timeout=60, check=False,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (LOG_LIMIT, LOG_LIMIT)))
    added = log.read_bytes()[filled:]
    if gained is None:
        assert result.returncode == 0 and bcrypt.checkpw(password, added)
    else:
        assert (result.returncode, added) == (2, gained)


def succeeds(argv: list, limits: dict, env: dict = None) -> bool:
    """Whether argv hashes (the program that does nothing: ends with status 0, silent), with address
    randomisation off so that every run lays out its memory alike; mkbcrypt is held to its promise on the way."""
    run = run_limited(argv, limits, env=env, fixed=True)
    if argv[0].endswith("/mkbcrypt"):
        return judge(run) == "hash"
    if argv[0].endswith("/baseline"):
        return run.status == 0 and run.stdout == b""
    return describe_peer(run) == "hash"


def smallest_limit(argv: list, kind: int, high: int, step: int) -> int:
    """The smallest value of the limit `kind`, to `step`, under which argv hashes, by bisection."""
    low = 0
    assert succeeds(argv, {kind: high}), argv
    if succeeds(argv, {kind: low}):
        return low
    while high - low > step:
        middle = (low + high) // 2
        if succeeds(argv, {kind: middle}):
            high = middle
        else:
            low = middle
    return high


def largest_environment(argv: list, limits: dict) -> int:
    """The most bytes of environment with which argv still hashes under `limits`: what is left of the stack
    once the program has taken what it needs."""
    low, high = 0, 64 * KIB
    assert succeeds(argv, limits) and not succeeds(argv, limits, env={"PAD": "x" * high}), argv
    while high - low > 1:
        middle = (low + high) // 2
        if succeeds(argv, limits, env={"PAD": "x" * middle}):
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


# What mkbcrypt's own work may take of the stack below main's frame, from main's entry to its exit. Measured
# (Debian 12, 13 and testing) on x86-64: g++ 792 bytes, musl 711 to 760, clang 1072 to 1152, the debug build 792
# to 896; on i386, g++ 1020. A KiB more of stack in its run took each of them to 1800 bytes or more (Debian 12;
# i386 2076). Unoptimised, every local keeps a slot of its own: g++ 2136 to 2152 bytes, clang 3112 to 3128, on
# i386 1656.
OWN_STACK_USE = 1536
OWN_STACK_USE_UNOPTIMISED = 4096


def own_stack_use() -> int:
    return OWN_STACK_USE_UNOPTIMISED if facts()["optimised"] == "OFF" else OWN_STACK_USE

# The machines it was measured on (platform.machine()); elsewhere (a buildd of another architecture) the bound
# is not known, and its checks are skipped, saying so.
STACK_MEASURED_ON = {"x86_64", "i386", "i686"}


def skip_where_the_stack_bound_was_not_measured() -> None:
    if platform.machine() not in STACK_MEASURED_ON:
        pytest.skip(f"the bound of mkbcrypt's own stack was measured on x86-64 and i386 alone, not on this "
                    f"{platform.machine()}")


def test_at_that_stack_limit_leaves_the_room_that_mkpasswd_or_its_own_start_up_leaves(programs, do_nothing,
                                                                                     fixed_layout):
    # The kernel grows the stack by whole pages, so the smallest limits tie
    # at a page boundary; the room left below that limit tells the programs apart.
    limit = {resource.RLIMIT_STACK: smallest_limit(programs["mkpasswd"], resource.RLIMIT_STACK, 1 * MIB, 1)}
    theirs = largest_environment(programs["mkpasswd"], limit)
    ours = largest_environment(programs["mkbcrypt"], limit)
    start_up = largest_environment(do_nothing, limit)
    print(f"under a stack limit of {limit[resource.RLIMIT_STACK]} bytes, the largest environment: "
          f"mkbcrypt {ours} bytes, mkpasswd {theirs} bytes, a program that does nothing, linked as mkbcrypt is, "
          f"{start_up} bytes")
    if start_up >= theirs:
        assert ours >= theirs
    else:
        # The C library's start-up alone leaves less than mkpasswd does (static glibc on i386, say): of the room it
        # leaves, mkbcrypt may take no more than its own work's bound.
        skip_where_the_stack_bound_was_not_measured()
        assert ours >= start_up - own_stack_use()


# Run by gdb: stops the program at main's first instruction, zeroes the stack below it (what the C library's
# start-up left there), lowers the stack limit so that the scrub before exit finds no room below its frame (it
# writes zeros, but the call that does it would leave its return address 16 KiB down), stops it again at
# exit_group, and prints how far below main's entry the deepest byte that is not zero lies. So the start-up's own
# use is left out: under a stack limit it hides mkbcrypt's wherever it reached deeper first (by more than 3 KiB on
# i386, more than a KiB in a dynamic build and in Debian testing's static glibc).
DEEPEST_WRITE = """
import resource
gdb.execute("set pagination off")
if EXEC_FIRST:  # the launcher's exec first: main is then the program's
    gdb.execute("catch exec")
    gdb.execute("run")
    gdb.execute("delete")
gdb.execute("break *main")
gdb.execute("continue" if EXEC_FIRST else "run")
inferior = gdb.selected_inferior()
entry = int(gdb.parse_and_eval("$sp"))
with open(f"/proc/{inferior.pid}/maps") as maps:
    ranges = [[int(end, 16) for end in line.split()[0].split("-")] for line in maps]
low = next(start for start, end in ranges if start <= entry < end)
resource.prlimit(inferior.pid, resource.RLIMIT_STACK, (8192, 8192))
inferior.write_memory(low, bytes(entry - low))
gdb.execute("delete")
gdb.execute("catch syscall exit_group")
gdb.execute("continue")
below = bytes(inferior.read_memory(low, entry - low))
deepest = next((offset for offset, byte in enumerate(below) if byte), len(below))
print(f"deepest write: {entry - low - deepest} bytes below main")
gdb.execute("kill")
"""


def deepest_write(argv: list, tmp_path) -> tuple:
    """(how far below main's entry argv's run wrote the stack, its standard output), under gdb."""
    launcher = environment.debugger_launcher()
    script = tmp_path / "deepest_write.py"
    script.write_text(f"EXEC_FIRST = {bool(launcher)}\n{DEEPEST_WRITE}")
    result = subprocess.run(["gdb", "-nx", "-batch", "-x", script, "--args", *launcher, *argv],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False,
                            env={"PATH": os.environ["PATH"]})
    found = re.search(rb"^deepest write: (\d+) bytes below main$", result.stdout, re.MULTILINE)
    assert found, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return int(found[1]), result.stdout


def test_its_own_work_takes_no_more_stack_than_its_bound(programs, do_nothing, tmp_path):
    skip_where_the_stack_bound_was_not_measured()
    ours, output = deepest_write(programs["mkbcrypt"], tmp_path)
    nothing, _ = deepest_write(do_nothing, tmp_path)
    print(f"the deepest write below main: mkbcrypt {ours} bytes (its bound {own_stack_use()}), "
          f"a program that does nothing {nothing} bytes")
    hashed = next(word for word in output.split() if word.startswith(b"$2"))
    assert bcrypt.checkpw(PASSWORD, hashed[:60])  # a whole run, to the written hash
    # The control: what the start-up left is gone, and what is counted runs from main on.
    assert nothing < 128
    assert ours <= own_stack_use()


# Mounts a file system of one page in a mount namespace of its own, fills a
# file to 30 bytes short of its end, runs the command that the first argument
# gives (the program's arguments in "$@"), and prints its status on one line,
# then each named file's size and what it holds past the filled part.
FULL_DISK = """
disk=$1; command=$2; shift 2
mount -t tmpfs -o size=4k tmpfs "$disk" || exit 97
cd "$disk" || exit 97
head -c 4066 /dev/zero > file
eval "$command"
echo $?
wc -c < file
tail -c +4067 file
"""


def fill_disk_and_run(tmp_path, command: str, argv: list) -> tuple:
    """(status, the full file's size, what it holds past the filled part, standard error) of `command`."""
    (tmp_path / "disk").mkdir(exist_ok=True)
    namespace = environment.own_mount_namespace("to mount a small file system")
    result = subprocess.run([*namespace, "sh", "-c", FULL_DISK, "sh", tmp_path / "disk", command, *argv],
                            capture_output=True, timeout=60, check=False)
    if result.returncode != 0:
        environment.skip_for_environment(f"a mount namespace of its own ({' '.join(namespace)}), "
                                         "which this account or container may not make")
    status, size, gained = result.stdout.split(b"\n", 2)
    return int(status), int(size), gained, result.stderr


def test_a_disk_that_fills_up_within_the_hash_takes_none_of_it(programs, tmp_path):
    appended = {}
    for program, argv in programs.items():
        status, _, appended[program], stderr = fill_disk_and_run(tmp_path, '"$@" >> file', argv)
        print(f"a disk full 30 bytes into the hash: {program} status {status}, "
              f"{len(appended[program])} bytes appended")
        if program == "mkbcrypt":
            assert (status, stderr) == (2, NO_SPACE)
    assert appended["mkbcrypt"] == b""


NO_SPACE = messages.NO_SPACE
# Where the file system cannot reserve room (fallocate answers EOPNOTSUPP, as
# on NFS before 4.2, vfat or FUSE), the part that fitted is taken back: the
# file is cut back to its size, and a descriptor that the next command shares
# is moved back with it. What runs, then mkbcrypt's status, the file's size,
# what it gained and standard error.
UNDONE = [
    ("appended", '"$@" >> file', (2, 4066, b"", NO_SPACE)),
    ("appended with its error line", '"$@" >> file 2>&1', (2, 4066, b"", b"")),
    ("the next command through the same descriptor",
     '{ head -c 4066 /dev/zero; "$@"; status=$?; printf next; } > file; (exit $status)', (2, 4070, b"next", NO_SPACE)),
]


@pytest.mark.parametrize("command, expected", [case[1:] for case in UNDONE], ids=[case[0] for case in UNDONE])
def test_a_disk_that_cannot_preallocate_gets_back_what_it_had(programs, strace, tmp_path, command, expected):
    outcome = fill_disk_and_run(tmp_path, command, [strace, "-qq", "-o", "/dev/null", "-e",
                                                    "inject=fallocate:error=EOPNOTSUPP", *programs["mkbcrypt"]])
    assert outcome == expected
