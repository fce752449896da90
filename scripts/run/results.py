#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The results of a run of the test command, all in one format, JUnit XML:
CTest writes it (ctest --output-junit), pytest writes it (--junitxml), and
`run` and `skip` below write it for each check that is neither. This is their
one reader. The files of a run are below its build root (default build), in
the folder of each build, or of a step that checks several (release-checks,
tables), whose name the closing lines give as the build's:

  BUILD/results/*.xml  the entries that the closing line counts: each CTest
                       run's (ctest*.xml), and one file for each check that
                       CTest does not run (a program built without tests
                       hashing its argument, a fuzz target, the hardening
                       tables, the release checks as one)
  BUILD/pytest/*.xml   the cases of each pytest suite, within an entry (the
                       suite's CTest entry, or the release checks): their
                       skips and their times

A skip is said once, in the file of the check that skipped: a <skipped>
whose message is its reason. A reason that begins "needs " is what this
account or machine lacks (tests/lib/environment.py); any other says why the
build cannot run the check (one under qemu-user, say).

Usage: scripts/run/results.py total [ROOT...]  the closing line, all: N passed, M failed, K skipped; status 1
                                           where one failed, or none passed, or a ROOT holds no results
                                           (the roots after the first are other runs' results, handed
                                           over: their builds are named ROOT/BUILD)
       scripts/run/results.py skips [ROOT...]  each skip once, with its reason and the builds that skipped it
       scripts/run/results.py slowest [--count N] [ROOT]   the slowest CTest entries and pytest cases
       scripts/run/results.py cross FOLDER     a cross build's results: unit tests passed, command tests,
                                           hardening tests (scripts/run/cross_build_and_test.sh's table)
       scripts/run/results.py run FILE NAME -- COMMAND...  runs COMMAND, writes its result as NAME's in
                                           FILE, and ends with its status; status 77 is a
                                           skip, for the reason its last line of output gives
       scripts/run/results.py skip FILE NAME REASON        writes NAME skipped, for REASON, in FILE"""
import argparse
import dataclasses
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

NEEDS = "needs "
# What the skip of a CTest entry says: CTest records only which rule matched (SKIP_RETURN_CODE=77,
# SKIP_REGULAR_EXPRESSION_MATCHED); the entry's output says why.
CTEST_SKIP = "skipped by the test itself (its output says why)"
# pytest's default test files (python_files); a case's classname is its file's path, dotted, and its class's.
TEST_FILE = re.compile(r"test_\w*|\w+_test")
UNREADABLE = "unreadable: "


@dataclasses.dataclass(frozen=True)
class Result:
    """One testcase of a run's files."""
    build: str
    origin: str  # what its skip is listed under: its pytest file, ctest: NAME, or the check's name
    name: str
    outcome: str  # passed, failed or skipped
    reason: str  # a skip's
    seconds: float
    ran: bool  # started and ended: CTest's entries, for the slowest


def ctest_outcome(case: ElementTree.Element) -> tuple:
    """(outcome, reason) of a CTest entry. CTest writes a status on each: a test it could not start (its
    program missing, a fixture failed) is "notrun" as a skip is, and fails the run all the same, so a skip
    is one whose message names a skip rule."""
    status = case.get("status")
    skipped = case.find("skipped")
    if status == "run":
        return "passed", ""
    if status == "disabled":
        return "skipped", "disabled"
    if status == "notrun" and skipped is not None and skipped.get("message", "").startswith("SKIP_"):
        return "skipped", CTEST_SKIP
    return "failed", ""


def junit_outcome(case: ElementTree.Element) -> tuple:
    """(outcome, reason) of any other testcase, as JUnit marks it."""
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed", ""
    if (skipped := case.find("skipped")) is not None:
        return "skipped", " ".join(skipped.get("message", "").split())
    return "passed", ""


def pytest_file(case: ElementTree.Element) -> str:
    """The test file of a pytest case: the last test file's name in its classname (or, for a file skipped
    whole, in its name)."""
    parts = (case.get("classname") or case.get("name", "")).split(".")
    files = [part for part in parts if TEST_FILE.fullmatch(part)]
    return f"{files[-1]}.py" if files else parts[-1]


def read_file(path: pathlib.Path, entries: bool, label: str = "") -> list:
    """The results of one file: its entries' (below results/) or its pytest cases'. A file that cannot be
    read is one failed result: a run whose results are lost did not pass. `label` goes before the build's
    name (another root's results)."""
    build = label + path.parent.parent.name
    try:
        cases = list(ElementTree.parse(path).iter("testcase"))
    except (ElementTree.ParseError, OSError) as error:
        return [Result(build, path.name, path.name, "failed", f"{UNREADABLE}{error}", 0.0, False)]
    results = []
    for case in cases:
        name, seconds = case.get("name", ""), float(case.get("time") or 0)
        if case.get("status") is not None:
            # A discovered GoogleTest case's name goes on with "  # GetParam() = ...".
            name = name.split()[0] if name.split() else name
            outcome, reason = ctest_outcome(case)
            ran = case.get("status") in ("run", "fail")
            results.append(Result(build, f"ctest: {name}", name, outcome, reason, seconds, ran))
        else:
            outcome, reason = junit_outcome(case)
            if entries:
                results.append(Result(build, name, name, outcome, reason, seconds, False))
            else:
                name = f"{path.stem}: {case.get('classname', '').split('.')[-1]}::{name}"
                results.append(Result(build, pytest_file(case), name, outcome, reason, seconds, False))
    return results


def labelled(roots: list) -> list:
    """(root, label) of each root: the first's builds go by their names, the others' by ROOT/NAME (the
    results of a run in a Debian root, handed over, scripts/run/in_debian_root.sh)."""
    return [(root, f"{root.name}/" if index else "") for index, root in enumerate(roots)]


def entries(roots: list) -> list:
    return [result for root, label in labelled(roots) for path in sorted(root.glob("*/results/*.xml"))
            for result in read_file(path, True, label)]


def pytest_cases(roots: list) -> list:
    return [result for root, label in labelled(roots) for path in sorted(root.glob("*/pytest/*.xml"))
            for result in read_file(path, False, label)]


def skips(roots: list) -> list:
    """Each skip once, "ORIGIN: REASON [BUILD, ...]": those for the environment first, then the others,
    each group in order."""
    builds = {}
    for result in entries(roots) + pytest_cases(roots):
        if result.outcome == "skipped":
            builds.setdefault(f"{result.origin}: {result.reason}", set()).add(result.build)
    lines = [f"{skip} [{', '.join(sorted(names))}]" for skip, names in builds.items()]
    return sorted(lines, key=lambda line: (f": {NEEDS}" not in line.split(" [")[0], line))


def total(roots: list) -> tuple:
    """(the closing line, whether it is green), of the roots. The entries are counted,
    and the skips once per reason, as they are listed; a result file that cannot be read counts as a
    failure; a root with no results at all is a failure of its own."""
    counted = entries(roots)
    unreadable = [result for result in pytest_cases(roots) if result.reason.startswith(UNREADABLE)]
    passed = sum(result.outcome == "passed" for result in counted)
    failed = sum(result.outcome == "failed" for result in counted) + len(unreadable)
    empty = [str(root) for root in roots if not any(root.glob("*/results/*.xml"))]
    if passed == failed == 0 or empty:  # CI reads "0 failed" as green; a run that checked nothing is not
        named = empty or [str(root) for root in roots]
        return f"all: FAILED, no check passed below {', '.join(named)}/*/results", False
    return f"all: {passed} passed, {failed} failed, {len(skips(roots))} skipped", failed == 0


def slowest(root: pathlib.Path, count: int) -> list:
    """The lines that name the `count` slowest CTest entries that ran and pytest cases, each with its time
    in seconds and its build."""
    ran = sorted(((result.seconds, result.build, result.name) for result in entries([root]) if result.ran),
                 reverse=True)
    cases = sorted(((result.seconds, result.build, result.name) for result in pytest_cases([root])
                    if not result.reason.startswith(UNREADABLE)), reverse=True)
    lines = [f"== the {count} slowest of {len(ran)} CTest entries (seconds, build)"]
    lines += [f"  {seconds:7.1f}  {build}: {name}" for seconds, build, name in ran[:count]]
    lines.append(f"== the {count} slowest of {len(cases)} pytest cases (seconds, build)")
    lines += [f"  {seconds:7.1f}  {build}: {name}" for seconds, build, name in cases[:count]]
    return lines


def cross(folder: pathlib.Path) -> str:
    """A cross build's results from its CTest run: the number of unit tests (every entry but the command
    and hardening tests) that passed, and whether those two passed."""
    results = read_file(folder / "results" / "ctest.xml", True)
    passed = {result.name for result in results if result.outcome == "passed"}
    unit = sum(result.outcome == "passed" and result.name not in ("command", "hardening") for result in results)
    return " ".join([str(unit)] + ["passed" if name in passed else "FAILED" for name in ("command", "hardening")])


def write(path: pathlib.Path, name: str, seconds: float, failure: str = "", skipped: str = "") -> None:
    """Writes one check's result as JUnit, whole or not at all: a reader never sees half a file."""
    suite = ElementTree.Element("testsuite", name=name, tests="1", failures=str(int(bool(failure))),
                                errors="0", skipped=str(int(bool(skipped))), time=f"{seconds:.3f}")
    case = ElementTree.SubElement(suite, "testcase", classname=name, name=name, time=f"{seconds:.3f}")
    if failure:
        ElementTree.SubElement(case, "failure", message=failure)
    if skipped:
        ElementTree.SubElement(case, "skipped", message=skipped)
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    tree = ElementTree.ElementTree(ElementTree.Element("testsuites"))
    tree.getroot().append(suite)
    tree.write(partial, encoding="utf-8", xml_declaration=True)
    os.replace(partial, path)


# The status of a check that compared nothing here: a skip, not a pass, whose reason is the last line it
# printed (as CTest's SKIP_RETURN_CODE and automake's tests have it).
SKIPPED = 77


def run(path: pathlib.Path, name: str, command: list) -> int:
    """Runs `command` as it is, its output where this one's goes; its result is its status, or a skip for
    status SKIPPED, with the last line of its standard output for the reason (a status of 0 here)."""
    started = time.monotonic()
    said = [""]

    def copy(stream) -> None:  # its output passed on as it comes, its last line kept
        for line in stream:
            sys.stdout.buffer.write(line)
            sys.stdout.flush()
            said[0] = line.decode(errors="replace").strip() or said[0]

    try:
        process = subprocess.Popen(command, stdout=subprocess.PIPE)
        copier = threading.Thread(target=copy, args=(process.stdout,), daemon=True)
        copier.start()
        status = process.wait()
        # A daemon that the command left behind may hold the pipe open: its end is not waited for.
        copier.join(timeout=5)
    except OSError as error:
        print(f"results: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        status = 127
    if status < 0:  # ended by a signal, which a shell reports as 128 and its number
        status = 128 - status
    if status == SKIPPED:
        write(path, name, time.monotonic() - started, skipped=said[0] or f"{command[0]} compared nothing, saying not why")
        return 0
    write(path, name, time.monotonic() - started, failure=f"status {status}" if status else "")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    verbs = parser.add_subparsers(dest="verb", required=True)
    for verb in ("total", "skips"):
        verbs.add_parser(verb).add_argument("root", nargs="*", default=[pathlib.Path("build")], type=pathlib.Path)
    slowest_parser = verbs.add_parser("slowest")
    slowest_parser.add_argument("--count", type=int, default=10)
    slowest_parser.add_argument("root", nargs="?", default="build", type=pathlib.Path)
    verbs.add_parser("cross").add_argument("folder", type=pathlib.Path)
    run_parser = verbs.add_parser("run")
    skip_parser = verbs.add_parser("skip")
    for verb_parser in (run_parser, skip_parser):
        verb_parser.add_argument("file", type=pathlib.Path)
        verb_parser.add_argument("name")
    skip_parser.add_argument("reason")
    # The command after "--" is taken whole, a "--" of its own included.
    arguments, command = sys.argv[1:], []
    if "--" in arguments:
        arguments, command = arguments[:arguments.index("--")], arguments[arguments.index("--") + 1:]
    options = parser.parse_args(arguments)
    if (options.verb == "run") != bool(command):
        parser.error("a command after -- goes with run, and run alone")
    if options.verb == "total":
        line, green = total(options.root)
        print(line)
        return 0 if green else 1
    if options.verb == "skips":
        if lines := skips(options.root):
            print("== skipped, each with its reason and the builds that skipped it")
            print("\n".join(f"  {line}" for line in lines))
        return 0
    if options.verb == "slowest":
        print("\n".join(slowest(options.root, options.count)))
        return 0
    if options.verb == "cross":
        print(cross(options.folder))
        return 0
    if options.verb == "run":
        return run(options.file, options.name, command)
    write(options.file, options.name, 0.0, skipped=" ".join(options.reason.split()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
