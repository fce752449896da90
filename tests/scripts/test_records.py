# SPDX-License-Identifier: MIT
"""The records keep their samples, from which the summary that the documents quote is computed again:
the per-cost medians of each benchmark record, and the medians and ratios of each whole-process record."""
import csv
import pathlib
import re
import statistics

import pytest

RECORDS = pathlib.Path(__file__).resolve().parents[2] / "records"


def runs(kind: str) -> list:
    return sorted(folder for folder in (RECORDS / kind).iterdir() if folder.is_dir() and not folder.is_symlink())


def samples(folder: pathlib.Path) -> list:
    with open(folder / "samples.tsv", newline="") as table:
        return list(csv.DictReader(table, delimiter="\t"))


@pytest.mark.parametrize("run", runs("bench"), ids=lambda folder: folder.name)
def test_a_benchmark_records_medians_are_those_of_its_samples(run):
    stated = dict(re.findall(r"^  cost +(\d+): +([\d.]+) ms", (run / "record.txt").read_text(), re.MULTILINE))
    times = {}
    for row in samples(run):
        times.setdefault(row["benchmark"], []).append(float(row["real_time_ms"]))
    assert stated and {cost: f"{statistics.median(times[f'ours/cost/{cost}']):.3f}" for cost in stated} == stated


@pytest.mark.parametrize("run", runs("process"), ids=lambda folder: folder.name)
def test_a_process_records_medians_and_ratios_are_those_of_its_samples(run):
    text = (run / "record.txt").read_text()
    rows = samples(run)
    commands = list(dict.fromkeys(row["command"] for row in rows))  # mkbcrypt, unhardened, mkpasswd
    medians = re.search(r"mkbcrypt ([\d.]+) ms, unhardened ([\d.]+) ms, mkpasswd ([\d.]+) ms", text).groups()
    assert tuple(f"{statistics.median(float(r['seconds']) for r in rows if r['command'] == c) * 1000:.2f}"
                 for c in commands) == medians

    def median_ratio(command: str, base: str) -> str:
        rounds = {}
        for row in rows:
            rounds.setdefault(row["round"], {}).setdefault(row["command"], []).append(float(row["seconds"]))
        return f"{statistics.median(statistics.mean(r[command]) / statistics.mean(r[base]) for r in rounds.values()):.3f}"

    ratios = re.search(r"mkbcrypt/unhardened ([\d.]+), mkbcrypt/mkpasswd ([\d.]+)", text).groups()
    assert (median_ratio(commands[0], commands[1]), median_ratio(commands[0], commands[2])) == ratios


def test_no_record_keeps_a_tools_raw_output():
    raw = [str(path) for path in RECORDS.rglob("*") if path.is_file() and path.suffix == ".json"
           or path.name == "record.txt" and re.search(r"^raw output", path.read_text(), re.MULTILINE)]
    assert raw == []
