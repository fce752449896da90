#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The slowest CTest entries and pytest cases of the test command's last run,
for its closing lines: where the time goes, so that growth shows.

Reads each build's CTest logs (build/*/ctest*.log, as scripts/test.sh and
scripts/cross_test.sh write them) and the JUnit files that every pytest suite
writes beside them (build/*/pytest/*.xml).

Usage: scripts/slowest_tests.py [--count N] [BUILD-ROOT]   (default: 10, build)"""
import argparse
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

CTEST_LINE = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+).*?\s(\w+)\s+([\d.]+) sec$")


def ctest_entries(root: pathlib.Path) -> list:
    """(seconds, build, name, outcome) of each CTest entry in the logs below root."""
    entries = []
    for log in sorted(root.glob("*/ctest*.log")):
        for line in log.read_text(errors="replace").splitlines():
            if match := CTEST_LINE.match(line):
                entries.append((float(match[3]), log.parent.name, match[1], match[2]))
    return entries


def pytest_cases(root: pathlib.Path) -> list:
    """(seconds, build, suite::case) of each pytest case in the JUnit files below root."""
    cases = []
    for report in sorted(root.glob("*/pytest/*.xml")):
        for case in ElementTree.parse(report).iter("testcase"):
            name = f"{report.stem}: {case.get('classname', '').split('.')[-1]}::{case.get('name')}"
            cases.append((float(case.get("time", 0)), report.parent.parent.name, name))
    return cases


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("root", nargs="?", default="build", type=pathlib.Path)
    options = parser.parse_args()
    entries = sorted(ctest_entries(options.root), reverse=True)
    cases = sorted(pytest_cases(options.root), reverse=True)
    print(f"== the {options.count} slowest of {len(entries)} CTest entries (seconds, build)")
    for seconds, build, name, _ in entries[:options.count]:
        print(f"  {seconds:7.1f}  {build}: {name}")
    print(f"== the {options.count} slowest of {len(cases)} pytest cases (seconds, build)")
    for seconds, build, name in cases[:options.count]:
        print(f"  {seconds:7.1f}  {build}: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
