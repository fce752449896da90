# SPDX-License-Identifier: MIT
"""The shell libraries that the test command stands on (scripts/lib/): the packages it asks for, the
certificate settings that a run from an empty environment passes on, whatever their values hold, and the job
queue that runs the builds side by side."""
import os
import pathlib
import subprocess
import time

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def bash(script: str, folder: pathlib.Path, **environment) -> subprocess.CompletedProcess:
    """Runs `script` with scripts/lib's libraries sourced, in `folder`."""
    libraries = "".join(f"source {SCRIPTS / 'lib' / name}\n" for name in ("packages.sh", "report.sh", "jobs.sh"))
    return subprocess.run(["bash", "-c", "set -euo pipefail\n" + libraries + script], cwd=folder, capture_output=True,
                          text=True, timeout=60, check=False, env={**os.environ, **environment})


def test_an_account_without_root_is_told_exactly_the_packages_that_are_missing(tmp_path):
    # dpkg and bash are installed wherever this runs; the other two names are no package's. As an account
    # without root, require_packages prints the apt-get line and fails instead of installing.
    result = bash("""id() { echo 1000; }
status=0
require_packages dpkg no-such-package-a bash no-such-package-b || status=$?
echo "status $status"
""", tmp_path)
    assert result.stdout == "status 1\n"
    assert result.stderr == "mkbcrypt tests need: sudo apt-get install no-such-package-a no-such-package-b\n"
    assert bash("id() { echo 1000; }\nrequire_packages dpkg bash", tmp_path).returncode == 0


@pytest.mark.parametrize("value", ["/x/My Certs/ca.pem", "/x/it's \"here\"/$HOME;echo owned/ca.pem"])
def test_certificate_settings_reach_a_run_from_an_empty_environment_unchanged(value, tmp_path):
    # As scripts/run/as_user.sh passes them (an array), and as run_in_root (scripts/lib/debian_root.sh) hands
    # them on to the root's environment (arguments of a script that bash runs); a value split or read as shell
    # would come out otherwise.
    result = bash("""mapfile -t certificates < <(host_certificate_settings)
env -i "${certificates[@]}" /usr/bin/printenv SSL_CERT_FILE
bash -c 'exec env -i "$@" /usr/bin/printenv SSL_CERT_FILE' run "${certificates[@]}"
""", tmp_path, SSL_CERT_FILE=value)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{value}\n{value}\n"
    assert not (tmp_path / "owned").exists()


def test_jobs_wait_for_those_they_follow_and_record_their_times(tmp_path):
    result = bash("""queue_job second --after first -- bash -c 'test -f first.done && touch second.done'
queue_job first bash -c 'sleep 1; touch first.done'
queue_job beside bash -c 'for ((i = 0; i < 400000; i++)); do :; done'
run_jobs
""", tmp_path, MKBCRYPT_PARALLEL="2")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (tmp_path / "second.done").exists()
    ended = [line.split(":")[0] for line in result.stdout.splitlines() if ": passed, " in line]
    assert ended.index("== first") < ended.index("== second")
    times = {name: (int(wall), int(cpu)) for name, wall, cpu in
             (line.split("\t") for line in (tmp_path / "build" / "jobs" / "times.tsv").read_text().splitlines())}
    assert set(times) == {"first", "second", "beside"}
    assert times["first"][0] >= 1 and times["first"][1] == 0  # asleep: wall time, no CPU time
    # Each job's process and start, by which scripts/measure/process_tree_cpu.py gives processes to jobs.
    for name in times:
        pid, started = (tmp_path / "build" / "jobs" / f"{name}.pid").read_text().split()
        assert int(pid) > 1 and abs(int(started) - time.time()) < 120, name


def test_the_first_job_that_fails_ends_the_others_and_the_run(tmp_path):
    result = bash("""queue_job failing bash -c 'echo its own words; exit 3'
queue_job slow bash -c 'sleep 30; touch slow.done'
queue_job after --after failing -- touch after.done
status=0
run_jobs || status=$?
echo "status $status"
""", tmp_path, MKBCRYPT_PARALLEL="2")
    assert result.returncode == 0, result.stderr
    assert "its own words" in result.stdout and "== failing: FAILED, status 3" in result.stdout
    assert result.stdout.endswith("status 1\n")
    assert not (tmp_path / "slow.done").exists() and not (tmp_path / "after.done").exists()
