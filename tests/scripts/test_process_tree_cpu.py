# SPDX-License-Identifier: MIT
"""scripts/measure/process_tree_cpu.py, which gives each accounted process to the job it descends from: by the
parent that was running when it started, where process ids were used again; and the kernel's comp_t decoded."""
import pathlib
import struct
import sys

import pytest

# The measurement is a script of scripts/measure/, read here as a module.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "measure"))
import process_tree_cpu as profile  # noqa: E402


def record(pid: int, ppid: int, started: int, elapsed: float, ticks: int, command: str) -> bytes:
    """A version 3 record as the kernel writes it: its elapsed time, given here in seconds, in ticks."""
    return profile.RECORD.pack(0, 3, 0, 0, 0, 0, pid, ppid, started, elapsed * profile.TICKS, ticks, 0, 0, 0, 0, 0,
                               0, 0, command.encode())


def test_each_process_goes_to_the_job_that_ran_its_parent_when_it_started(tmp_path):
    tick = profile.TICKS
    accounting = tmp_path / "accounting"
    accounting.write_bytes(b"".join([
        record(200, 100, 1000, 5.0, 2 * tick, "cc1plus"),    # a child of job a's process, 100
        record(201, 200, 1001, 1.0, 1 * tick, "as"),         # its grandchild
        record(100, 1, 1000, 10.0, 0, "bash"),               # job a, from 1000 to 1010
        record(100, 1, 1020, 10.0, 0, "bash"),               # pid 100 again: job b, from 1020
        record(300, 100, 1021, 1.0, 4 * tick, "python3"),    # a child of job b, though its parent's pid is 100
        record(400, 100, 1015, 1.0, 8 * tick, "git"),        # its parent 100 ran no job then
        record(500, 300, 1021, 0.5, 16 * tick, "cc1plus"),   # a part of job b, b:part
        record(501, 500, 1021, 0.2, 32 * tick, "as"),
    ]))
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    (jobs / "a.pid").write_text("100 1000\n")
    (jobs / "b.pid").write_text("100 1023\n")  # noted three seconds late, on busy cores
    (jobs / "b:part.pid").write_text("500 1021\n")
    table = profile.attributed(profile.records(accounting), profile.job_starts(jobs))
    assert {key: cpu for key, (cpu, _) in table.items() if cpu} == {
        ("a", "cc1plus"): 2.0, ("a", "as"): 1.0, ("b", "python3"): 4.0, (profile.OUTSIDE, "git"): 8.0,
        ("b:part", "cc1plus"): 16.0, ("b:part", "as"): 32.0}


def test_comp_t_is_a_mantissa_and_an_exponent_of_eight():
    assert [profile.from_comp(value) for value in (0, 5, 0x1FFF, (1 << 13) | 3, (2 << 13) | 1)] == [0, 5, 8191, 24, 64]


def test_a_record_of_another_layout_is_refused(tmp_path):
    accounting = tmp_path / "accounting"
    for version in (2, 3 | 0x80):  # version 2; version 3 from a big-endian kernel
        accounting.write_bytes(struct.pack("<BB62x", 0, version))
        with pytest.raises(SystemExit, match="not of version 3"):
            profile.records(accounting)
