# SPDX-License-Identifier: MIT
"""scripts/run/results.py, the one reader of a run's results, on small JUnit files laid out as a run lays them
(BUILD/results/ the entries, BUILD/pytest/ the pytest cases within them), in the layouts that CTest, pytest and
its own writer give them: what the closing line counts and when it is green, each skip listed once with its
reason and builds, the slowest entries and cases, a cross build's row, and the writer's record of a check that
CTest does not run. The last test reads what CTest and pytest themselves write."""
import pathlib
import subprocess
import sys
from xml.sax.saxutils import quoteattr

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
HEADING = "== skipped, each with its reason and the builds that skipped it\n"
CTEST_SKIP = "skipped by the test itself (its output says why)"


def results(*arguments, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, SCRIPTS / "run" / "results.py", *map(str, arguments)], cwd=cwd,
                          capture_output=True, text=True, timeout=120, check=False)


def lay_out(root: pathlib.Path, files: dict) -> None:
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


def ctest(*entries) -> str:
    """A CTest run's file as ctest --output-junit writes it; each entry (name, status, seconds[, message]),
    the message being a "notrun" entry's, which says whether it was skipped or could not start."""
    cases = []
    for name, status, seconds, *message in entries:
        inner = {"fail": '<failure message=""/>', "notrun": f"<skipped message={quoteattr(''.join(message))}/>",
                 "disabled": ""}.get(status, "")
        cases.append(f"<testcase name={quoteattr(name)} classname={quoteattr(name)} time=\"{seconds}\" "
                     f"status=\"{status}\">{inner}<system-out>its output</system-out></testcase>")
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="{len(cases)}" failures="0" '
            f'disabled="0" skipped="0" hostname="" time="1" timestamp="2027-01-01T00:00:00">{"".join(cases)}'
            "</testsuite>")


def pytest_junit(*cases) -> str:
    """A pytest suite's file as --junitxml writes it; each case (classname, name, seconds, outcome[, message])."""
    elements = []
    for classname, name, seconds, outcome, *message in cases:
        inner = {"skipped": f"<skipped type=\"pytest.skip\" message={quoteattr(''.join(message))}>/x.py:3: "
                            f"{''.join(message)}</skipped>",
                 "failed": '<failure message="assert False">assert False</failure>',
                 "error": '<error message="failed on setup with &quot;RuntimeError&quot;">E</error>'}.get(outcome, "")
        elements.append(f"<testcase classname={quoteattr(classname)} name={quoteattr(name)} time=\"{seconds}\">"
                        f"{inner}</testcase>")
    return ('<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest" errors="0" failures="0" '
            f'skipped="0" tests="{len(elements)}" time="1.0" hostname="vm">{"".join(elements)}</testsuite>'
            "</testsuites>")


TOTALS = {
    "green, with a skip of CTest's": ({"ci/results/ctest-quick.xml": ctest(
        ("a", "run", 1), ("b", "run", 1), ("c", "notrun", 0, "SKIP_RETURN_CODE=77"))},
        "all: 2 passed, 0 failed, 1 skipped", True),
    "one failed": ({"ci/results/ctest.xml": ctest(("a", "run", 1), ("b", "fail", 1))},
                   "all: 1 passed, 1 failed, 0 skipped", False),
    # CTest calls this one "notrun" as it does a skip, and fails the run for it.
    "one that could not start": ({"ci/results/ctest.xml": ctest(
        ("a", "run", 1), ("b", "notrun", 0, "Unable to find executable"))},
        "all: 1 passed, 1 failed, 0 skipped", False),
    # The cases are their entry's: counted in it, their skips once per reason whatever the build.
    "pytest cases within their entry": ({
        "ci/results/ctest.xml": ctest(("command", "run", 5)),
        "ci/pytest/command.xml": pytest_junit(("tests.cli.test_x", "test_a", 1, "passed"),
                                              ("tests.cli.test_x", "test_b[1]", 0, "skipped", "needs root"),
                                              ("tests.cli.test_x", "test_b[2]", 0, "skipped", "needs root")),
        "musl/results/ctest.xml": ctest(("command", "run", 5)),
        "musl/pytest/command.xml": pytest_junit(("tests.cli.test_x", "test_b[1]", 0, "skipped", "needs root"),
                                                ("tests.cli.test_y", "test_c", 0, "skipped", "under qemu-user"))},
        "all: 2 passed, 0 failed, 2 skipped", True),
    "an error": ({"ci/results/ctest.xml": ctest(("a", "run", 1)),
                  "fuzz/results/fuzz_a.xml": pytest_junit(("fuzz_a", "fuzz_a", 30, "error"))},
                 "all: 1 passed, 1 failed, 0 skipped", False),
    "a file cut short": ({"ci/results/ctest.xml": ctest(("command", "run", 1)),
                          "ci/pytest/command.xml": '<?xml version="1.0"?><testsuites><testsuite name="pytest"'},
                         "all: 1 passed, 1 failed, 0 skipped", False),
    "an empty run": ({}, "all: FAILED, no check passed below build/*/results", False),
    "every entry skipped": ({"ci/results/ctest.xml": ctest(("a", "notrun", 0, "SKIP_REGULAR_EXPRESSION_MATCHED"))},
                            "all: FAILED, no check passed below build/*/results", False),
}


@pytest.mark.parametrize("files, line, green", TOTALS.values(), ids=TOTALS.keys())
def test_the_closing_line_counts_each_entry_and_each_reason_for_a_skip_once(tmp_path, files, line, green):
    lay_out(tmp_path / "build", files)
    result = results("total", "build", cwd=tmp_path)
    assert (result.stdout, result.returncode == 0, result.stderr) == (line + "\n", green, "")


def test_another_roots_results_handed_over_are_counted_with_the_machines_under_names_of_their_own(tmp_path):
    reason = "needs a cgroup"
    lay_out(tmp_path / "build", {"ci/results/ctest.xml": ctest(("a", "run", 1), ("b", "run", 1))})
    lay_out(tmp_path / "roots" / "trixie", {
        "ci/results/ctest.xml": ctest(("a", "run", 1), ("c", "fail", 1)),
        "ci/pytest/limits.xml": pytest_junit(("", "tests.faults.test_limits", 0, "skipped", reason))})
    result = results("total", "build", "roots/trixie", cwd=tmp_path)
    assert (result.stdout, result.returncode) == ("all: 3 passed, 1 failed, 1 skipped\n", 1)
    assert results("skips", "build", "roots/trixie", cwd=tmp_path).stdout == \
        HEADING + f"  test_limits.py: {reason} [trixie/ci]\n"
    # A root that handed over nothing is no pass, however green the machine's own run.
    (tmp_path / "roots" / "empty").mkdir()
    result = results("total", "build", "roots/empty", cwd=tmp_path)
    assert (result.stdout, result.returncode) == ("all: FAILED, no check passed below roots/empty/*/results\n", 1)


def test_each_skip_is_listed_once_with_the_builds_that_skipped_it_those_for_the_environment_first(tmp_path):
    seccomp = "runs natively only: the seccomp filter would act on qemu's system calls"
    lay_out(tmp_path / "build", {
        "cross-arm64/results/ctest.xml": ctest(
            ("Extractions/BcryptVariant.MatchesIndependentImplementationWithFixedSalts/bmi1  # GetParam() = "
             "4-byte object <01-00 00-00>", "notrun", 0, "SKIP_REGULAR_EXPRESSION_MATCHED"), ("off", "disabled", 0)),
        "cross-arm64/pytest/command.xml": pytest_junit(("tests.cli.test_hostile", "test_a[1]", 0, "skipped", seccomp),
                                                       ("tests.cli.test_hostile", "test_a[2]", 0, "skipped", seccomp)),
        "cross-armel/pytest/command.xml": pytest_junit(("tests.cli.test_hostile", "test_a[1]", 0, "skipped", seccomp)),
        # A message as pytest keeps it, over lines; a suite whose folder is its root; a file skipped whole.
        "ci/pytest/release_rpm_tarball_reproducible.xml": pytest_junit(
            ("test_release", "test_b", 0, "skipped", "needs a second user\n    that reprotest may sudo to"),
            ("", "tests.faults.test_limits", 0, "skipped", "needs a cgroup")),
        "release-checks/results/release.xml": pytest_junit(("release", "release", 0, "skipped", "needs podman")),
    })
    result = results("skips", "build", cwd=tmp_path)
    assert result.stdout == HEADING + "".join(f"  {line}\n" for line in [
        "release: needs podman [release-checks]",
        "test_limits.py: needs a cgroup [ci]",
        "test_release.py: needs a second user that reprotest may sudo to [ci]",
        f"ctest: Extractions/BcryptVariant.MatchesIndependentImplementationWithFixedSalts/bmi1: {CTEST_SKIP} "
        "[cross-arm64]",
        "ctest: off: disabled [cross-arm64]",
        f"test_hostile.py: {seccomp} [cross-arm64, cross-armel]",
    ])
    assert results("total", "build", cwd=tmp_path).stdout == "all: FAILED, no check passed below build/*/results\n"
    (tmp_path / "nothing-skipped" / "ci" / "results").mkdir(parents=True)
    assert results("skips", "nothing-skipped", cwd=tmp_path).stdout == ""


def test_the_slowest_are_of_the_ctest_entries_that_ran_and_of_every_pytest_case(tmp_path):
    lay_out(tmp_path / "build", {
        "ci/results/ctest.xml": ctest(("interop", "run", 139.27), ("command", "run", 7.2), ("broken", "fail", 3),
                                      ("skipped", "notrun", 0, "SKIP_RETURN_CODE=77")),
        # Not CTest's: a check's own entry, however long, is not among them.
        "fuzz/results/fuzz_a.xml": pytest_junit(("fuzz_a", "fuzz_a", 300, "passed")),
        "ci/pytest/interop.xml": pytest_junit(("tests.interop.test_consumers", "test_x[a]", 130.6, "passed"),
                                              ("tests.interop.test_consumers", "test_y", 0, "skipped", "needs z")),
        "release-checks/pytest/release.xml": pytest_junit(("test_apt", "test_upgrade", 50, "passed")),
    })
    result = results("slowest", "--count", 2, "build", cwd=tmp_path)
    assert result.stdout == (
        "== the 2 slowest of 3 CTest entries (seconds, build)\n"
        "    139.3  ci: interop\n"
        "      7.2  ci: command\n"
        "== the 2 slowest of 3 pytest cases (seconds, build)\n"
        "    130.6  ci: interop: test_consumers::test_x[a]\n"
        "     50.0  release-checks: release: test_apt::test_upgrade\n")


CROSS = {
    "a green build": (ctest(("Bcrypt.A", "run", 1), ("Bcrypt.B", "run", 1), ("command", "run", 9),
                            ("hardening", "run", 2),
                            ("Extractions/bmi1", "notrun", 0, "SKIP_REGULAR_EXPRESSION_MATCHED")),
                      "2 passed passed"),
    "hardening failed": (ctest(("Bcrypt.A", "run", 1), ("Bcrypt.B", "fail", 1), ("command", "run", 9),
                               ("hardening", "fail", 2)), "1 passed FAILED"),
    "no results": (None, "0 FAILED FAILED"),
}


@pytest.mark.parametrize("junit, row", CROSS.values(), ids=CROSS.keys())
def test_a_cross_builds_results_are_its_unit_tests_passed_then_its_command_and_hardening_tests(tmp_path, junit, row):
    (tmp_path / "cross-arm64").mkdir()
    if junit:
        lay_out(tmp_path, {"cross-arm64/results/ctest.xml": junit})
    assert results("cross", "cross-arm64", cwd=tmp_path).stdout == row + "\n"


def test_a_check_that_ctest_does_not_run_is_recorded_with_its_status_or_its_reason_to_skip(tmp_path):
    build = tmp_path / "build"
    passed = results("run", build / "musl-clang/results/hashes_its_argument.xml", "hashes_its_argument", "--",
                     "sh", "-c", 'echo "$@"', "sh", "--", "-x", cwd=tmp_path)
    assert (passed.returncode, passed.stdout) == (0, "-- -x\n")  # its words as it wrote them, its own "--" too
    failed = results("run", build / "fuzz/results/fuzz_a.xml", "fuzz_a", "--", "sh", "-c", "exit 3", cwd=tmp_path)
    missing = results("run", build / "fuzz/results/fuzz_b.xml", "fuzz_b", "--", tmp_path / "no-such-program",
                      cwd=tmp_path)
    # A check that compared nothing ends with 77 and says why last: a skip, never a pass.
    nothing = results("run", build / "tables/results/tables.xml", "tables", "--", "sh", "-c",
                      "echo checking; echo 'the tables are Debian 99s: compared nothing here'; exit 77", cwd=tmp_path)
    assert (nothing.returncode, nothing.stdout.splitlines()[0]) == (0, "checking")
    assert (failed.returncode, missing.returncode) == (3, 127)
    assert "no-such-program" in missing.stderr
    results("skip", build / "release-checks/results/release.xml", "release", "needs a place where\n podman builds",
            cwd=tmp_path)
    assert sorted(path.name for path in build.glob("*/results/*")) == [
        "fuzz_a.xml", "fuzz_b.xml", "hashes_its_argument.xml", "release.xml", "tables.xml"]  # whole, no leftovers
    assert results("total", "build", cwd=tmp_path).stdout == "all: 1 passed, 2 failed, 2 skipped\n"
    assert results("skips", "build", cwd=tmp_path).stdout == (
        HEADING + "  release: needs a place where podman builds [release-checks]\n"
        "  tables: the tables are Debian 99s: compared nothing here [tables]\n")
    assert results("run", build / "x.xml", "x", cwd=tmp_path).returncode == 2  # no command: no result


SAMPLE_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(sample NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME skips COMMAND sh -c "echo 'sample: needs a thing'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME cannot_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/no-such-program)
add_test(NAME suite COMMAND %s -m pytest -q -p no:cacheprovider --junitxml=${PROJECT_BINARY_DIR}/pytest/suite.xml
         ${CMAKE_CURRENT_SOURCE_DIR}/test_sample.py)
"""
SAMPLE_TESTS = """import pytest


def test_passes():
    pass


@pytest.mark.parametrize("n", [1, 2])
def test_skips(n):
    pytest.skip("needs a   thing")


def test_fails():
    assert False


@pytest.fixture
def broken():
    raise RuntimeError("broken")


def test_errors(broken):
    pass
"""


def test_what_ctest_and_pytest_write_themselves_is_counted_as_they_judged_it(tmp_path):
    source, build = tmp_path / "source", tmp_path / "build" / "sample"
    lay_out(source, {"CMakeLists.txt": SAMPLE_PROJECT % sys.executable, "test_sample.py": SAMPLE_TESTS})
    subprocess.run(["cmake", "-S", source, "-B", build], capture_output=True, check=True, timeout=120)
    ran = subprocess.run(["ctest", "--test-dir", build, "--output-junit", "results/ctest.xml"], capture_output=True,
                         text=True, timeout=300, check=False)
    assert "3 tests failed out of 5" in ran.stdout, ran.stdout  # CTest's own verdict, which the line must keep
    assert (results("total", "build", cwd=tmp_path).stdout) == "all: 1 passed, 3 failed, 2 skipped\n"
    assert results("skips", "build", cwd=tmp_path).stdout == HEADING + (
        "  test_sample.py: needs a thing [sample]\n"
        f"  ctest: skips: {CTEST_SKIP} [sample]\n")
    slowest = results("slowest", "build", cwd=tmp_path).stdout.splitlines()
    assert [line for line in slowest if line.startswith("==")] == [
        "== the 10 slowest of 3 CTest entries (seconds, build)", "== the 10 slowest of 5 pytest cases (seconds, build)"]
    assert {line.split(": ", 1)[1] for line in slowest if not line.startswith("==")} == {
        "passes", "fails", "suite", "suite: test_sample::test_passes", "suite: test_sample::test_skips[1]",
        "suite: test_sample::test_skips[2]", "suite: test_sample::test_fails", "suite: test_sample::test_errors"}
