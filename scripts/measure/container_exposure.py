#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Where a password goes when it is given to the container image as its
argument (`podman run --rm IMAGE PASSWORD`, as for a Compose label):

- how long it shows in the process list: cmdline_poller (tests/helpers/)
  reads the command's /proc/PID/cmdline as fast as it can, RUNS runs
  (default 30) of podman, taking turns with the program itself;
- which files hold it, and how many copies, while the container exists and
  after it is gone, with --rm and without it (then `podman rm`): under the
  storage's graph root (on disk: /var/lib/containers/storage by default),
  its run root and podman's temporary folder (/run/containers/storage and
  /run/libpod by default, a tmpfs).

podman runs with the tests' own settings (scripts/lib/containers.py): the
image is built from build/musl/mkbcrypt into a folder of the build, which is
removed afterwards. A measurement, not a test (tests/release/test_image.py
asserts what podman keeps); the times depend on the machine.
Usage: PYTHONPATH=scripts/lib scripts/measure/container_exposure.py [RUNS]   (as root,
after scripts/test.sh or the ci and musl builds)"""
import pathlib
import secrets
import subprocess
import sys

import containers  # scripts/lib/: podman with the tests' own settings

ROOT = pathlib.Path(__file__).resolve().parents[2]

IMAGE = "localhost/mkbcrypt-exposure"


def podman(settings: dict, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run(["podman", *arguments], env=settings, capture_output=True, text=True, check=True)


def holders(folders: dict, password: bytes) -> list:
    """(where, file, copies) for every file under `folders` whose bytes hold the password."""
    found = []
    for where, folder in folders.items():
        for path in sorted(folder.rglob("*")) if folder.exists() else []:
            if path.is_file() and not path.is_symlink():
                copies = path.read_bytes().count(password)
                if copies:
                    found.append((where, str(path.relative_to(folder)), copies))
    return found


def report(moment: str, found: list) -> None:
    copies = sum(count for _, _, count in found)
    print(f"{moment}: {copies} copies in {len(found)} files")
    for where, name, count in found:
        print(f"  {where}/{name}: {count}")


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    program, poller = ROOT / "build" / "musl" / "mkbcrypt", ROOT / "build" / "ci" / "tests" / "cmdline_poller"
    for needed in (program, poller):
        if not needed.exists():
            sys.exit(f"container_exposure: no {needed.relative_to(ROOT)}: run scripts/test.sh, or build the musl "
                     "and ci presets")
    folder = ROOT / "build" / "container-exposure"
    containers.remove(folder)
    settings = containers.podman_environment(folder)
    runtime = containers.runtime_of(folder)
    folders = {"graph root": folder / "storage", "run root": runtime / "run", "temporary folder": runtime / "tmp"}
    try:
        podman(settings, "build", "--quiet", "-f", "Containerfile", "-t", IMAGE, str(ROOT))
        version = podman(settings, "version", "--format", "{{.Client.Version}}").stdout.strip()
        print(f"podman {version}, runc; the image from {program.relative_to(ROOT)}")

        run = ["podman", "run", "--rm", "--network=none", "--read-only", IMAGE]
        password = f"exposure-{secrets.token_hex(8)}"
        poll = subprocess.run([str(poller), str(runs), "--", "podman run --rm IMAGE", *run, "{}", "--",
                               "mkbcrypt", str(program), "{}"], env=settings, input=password + "\n",
                              capture_output=True, text=True, check=True)
        print(f"the process list, {runs} runs each:")
        print("".join(f"  {line}\n" for line in poll.stdout.splitlines()), end="")

        password = f"exposure-{secrets.token_hex(8)}"
        podman(settings, "run", "--rm", "--network=none", "--read-only", IMAGE, password)
        report("after podman run --rm", holders(folders, password.encode()))

        password = f"exposure-{secrets.token_hex(8)}"
        container = podman(settings, "create", "--network=none", "--read-only", IMAGE, password).stdout.strip()
        podman(settings, "start", "--attach", container)
        report("after podman run, while the container exists", holders(folders, password.encode()))
        podman(settings, "rm", container)
        report("after podman rm", holders(folders, password.encode()))
    finally:
        containers.remove(folder)


if __name__ == "__main__":
    main()
