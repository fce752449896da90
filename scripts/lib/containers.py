# SPDX-License-Identifier: MIT
"""Podman for the tests and the release, with settings and images of their
own in a folder of the build and runtime files in a short folder of /tmp,
never the machine's: runc with cgroupfs (crun refuses a machine with hybrid
cgroups), no network, small resource limits (the default ones may exceed the
machine's hard limits), and no registry to search. All of it is removed
afterwards, and so is a cache of the machine's that podman and skopeo write
as root, if they made it.

Whether a container runs here is found by trying: a tiny image is built and
run. Where that fails, the check is skipped with podman's own reason, unless
the place is one where a container must run (root on a machine, or in a
root laid out as one), where it fails.

The release (scripts/release.sh) builds its image in the same sandbox,
through the command line:

  containers.py probe PROGRAM FOLDER   why no container runs here with the
                                       settings in FOLDER (nothing where one
                                       runs); fails where one must run
  containers.py podman FOLDER ARG...   podman ARG... with the settings in FOLDER
  containers.py remove FOLDER          removes what podman kept for FOLDER
  containers.py digests LAYOUT         the digests of an OCI layout's index
                                       and of each manifest it lists, one a line

`containers.py PROGRAM FOLDER`, the form scripts/release/make_and_check.sh calls, is
`probe` too."""
import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys

import machine


def containers_must_run() -> bool:
    """Whether a container must run here, so that a failure to run one is the tests' failure, not the
    place's: as root with CAP_SYS_ADMIN where / is a mount point and the cgroup file systems are mounted,
    as on a machine and in scripts/run/in_debian_root.sh's root. A plain chroot (/ no mount point), a root whose
    /sys is bound without its mounts (schroot's default), a container without CAP_SYS_ADMIN and an ordinary
    user may lack what podman needs."""
    mounts = pathlib.Path("/proc/self/mountinfo").read_text().splitlines()
    cgroups = any(line.split(" - ", 1)[1].split()[0] in ("cgroup", "cgroup2") for line in mounts)
    return machine.is_root() and machine.has_capability(machine.CAP_SYS_ADMIN) and \
        machine.root_is_a_mount_point() and cgroups


def why_no_container_runs(settings: dict, program: pathlib.Path) -> str:
    """Tries to build a tiny image (`program`, a static one, alone, run as user 65534 as the tests' images
    are) and run it with podman's `settings`: nothing when that works, else podman's own one-line reason.
    The program is mkbcrypt, which with no argument ends with status 1 and prints nothing."""
    folder = pathlib.Path(settings["CONTAINERS_CONF"]).parent / "probe"
    folder.mkdir(exist_ok=True)
    shutil.copy(program, folder / "probe")
    (folder / "Containerfile").write_text('FROM scratch\nCOPY probe /probe\nUSER 65534:65534\nENTRYPOINT ["/probe"]\n')
    for step in (["build", "--quiet", "--tag", "localhost/mkbcrypt-probe", str(folder)],
                 ["run", "--rm", "--network=none", "localhost/mkbcrypt-probe"]):
        result = subprocess.run(["podman", *step], env=settings, capture_output=True, text=True, timeout=300,
                                check=False)
        if (result.returncode, result.stdout) != ((0, result.stdout) if step[0] == "build" else (1, "")):
            lines = result.stderr.strip().splitlines() or [f"status {result.returncode}"]
            return f"podman {step[0]}: {lines[-1].removeprefix('Error: ')}"
    subprocess.run(["podman", "rmi", "localhost/mkbcrypt-probe"], env=settings, capture_output=True, check=False)
    return ""


# podman and skopeo note where they have seen each layer in a cache: root's is the machine's, which no
# setting moves, and it is removed with a folder's settings if it was not there before the tests, or before
# those settings were written: the command line writes them and removes them in two processes.
MACHINE_CACHE = pathlib.Path("/var/lib/containers/cache/blob-info-cache-v1.boltdb")
MACHINE_CACHE_WAS_THERE = not machine.is_root() or MACHINE_CACHE.exists()  # only root may look
MACHINE_CACHE_MADE = "machine-cache-made"  # in the folder: the machine's cache was not there before it


def runtime_of(folder: pathlib.Path) -> pathlib.Path:
    """Where podman keeps the runtime files for the storage in `folder`. Some are sockets, whose paths the
    kernel caps at 107 bytes, so it is a short folder in /tmp: from a deep one, each rootless container took
    20 seconds to start."""
    return pathlib.Path("/tmp") / f"mkbcrypt-podman-{hashlib.sha256(bytes(folder.resolve())).hexdigest()[:12]}"


def settings_of(folder: pathlib.Path) -> dict:
    """The environment variables that point podman at `folder`. Another user's podman keeps its runtime
    files, its configuration's other files and its cache after them, unless they point there too."""
    # podman 5 warns on every call, on standard error, where the container's own output goes too, that a
    # machine with cgroups v1 (hybrid ones here) will not be supported for ever; this is its switch.
    settings = {"CONTAINERS_CONF": folder / "containers.conf", "CONTAINERS_STORAGE_CONF": folder / "storage.conf",
                "CONTAINERS_REGISTRIES_CONF": folder / "registries.conf", "PODMAN_IGNORE_CGROUPSV1_WARNING": "1"}
    if not machine.is_root():
        settings.update(XDG_RUNTIME_DIR=runtime_of(folder) / "user", XDG_CONFIG_HOME=folder / "config",
                        XDG_DATA_HOME=folder / "data", HOME=folder)
    return {name: str(path) for name, path in settings.items()}


def podman_environment(folder: pathlib.Path) -> dict:
    """The environment in which podman keeps its settings and images in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    runtime = runtime_of(folder)
    runtime.mkdir(mode=0o700, exist_ok=True)
    (runtime / "user").mkdir(mode=0o700, exist_ok=True)
    # podman's defaults exceed the hard limits of many machines, and its monitor (conmon), from which a
    # container cannot raise them, has lower limits than podman itself (32768 processes on Debian 12). A
    # container that runs one process needs little: these small limits, or the test's own if lower.
    limits = []
    for name, limit, small in (("nofile", resource.RLIMIT_NOFILE, 1024), ("nproc", resource.RLIMIT_NPROC, 1000)):
        soft = resource.getrlimit(limit)[0]
        value = small if soft == resource.RLIM_INFINITY else min(small, soft)
        limits.append(f'"{name}={value}:{value}"')
    # runc cannot pivot_root into a container from a chroot whose root is no mount point.
    pivot = "" if machine.root_is_a_mount_point() else "no_pivot_root = true\n"
    (folder / "containers.conf").write_text(f"""[containers]
netns = "none"
default_ulimits = [{", ".join(limits)}]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{folder}/events.log"
tmp_dir = "{runtime}/tmp"
{pivot}""")
    # Another user's images go where XDG_DATA_HOME says: podman before 5 takes no graphroot from them, and
    # later ones warn if rootless_storage_path is set too.
    graphroot = f'graphroot = "{folder}/storage"\n' if machine.is_root() else ""
    (folder / "storage.conf").write_text(f"""[storage]
driver = "vfs"
{graphroot}runroot = "{runtime}/run"
""")
    (folder / "registries.conf").write_text("unqualified-search-registries = []\n")
    if machine.is_root() and not MACHINE_CACHE.exists():
        (folder / MACHINE_CACHE_MADE).touch()
    # SOURCE_DATE_EPOCH is left out: later podman reads it as --source-date-epoch, which it will not take with
    # --timestamp, the option that every podman has.
    kept = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    return dict(kept, **settings_of(folder))


def remove(folder: pathlib.Path) -> None:
    """Removes what podman kept for `folder`: another user's files belong to subordinate ids, which `podman
    unshare` maps back, and its podman leaves a process that holds its user namespace."""
    runtime = runtime_of(folder)
    pause = runtime / "tmp" / "pause.pid"
    holder = ""
    if (folder / "data").exists() and not machine.is_root():
        # The file that names the holding process goes with the runtime folder: read in the same call.
        holder = subprocess.run(["podman", "unshare", "sh", "-c", 'cat "$0"; rm -rf "$1" "$2"', pause,
                                 folder / "data", runtime], env=dict(os.environ, **settings_of(folder)),
                                capture_output=True, text=True, check=False).stdout
    elif pause.exists():
        holder = pause.read_text()
    with contextlib.suppress(OSError, ValueError):
        os.kill(int(holder), signal.SIGKILL)
    made_the_machine_cache = not MACHINE_CACHE_WAS_THERE or (folder / MACHINE_CACHE_MADE).exists()
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(runtime, ignore_errors=True)
    if made_the_machine_cache:
        MACHINE_CACHE.unlink(missing_ok=True)
        for made in (MACHINE_CACHE.parent, MACHINE_CACHE.parent.parent):
            with contextlib.suppress(OSError):  # not empty: something else keeps its files there
                made.rmdir()


def layout_digests(layout: pathlib.Path) -> list:
    """The digest of the image index in an OCI layout (the first that index.json lists), then of each
    manifest that the index lists, in its order: what a registry serves, and so what is signed."""
    index = json.loads((layout / "index.json").read_text())["manifests"][0]["digest"]
    listed = json.loads((layout / "blobs" / "sha256" / index.removeprefix("sha256:")).read_text())["manifests"]
    return [index, *(manifest["digest"] for manifest in listed)]


def main(arguments: list) -> None:
    parser = argparse.ArgumentParser(prog="containers.py", description="podman with settings of its own in a folder")
    commands = parser.add_subparsers(dest="command", required=True)
    probe = commands.add_parser("probe", help="why no container runs here (nothing where one runs); fails where "
                                "one must run and does not")
    probe.add_argument("program", type=pathlib.Path, help="a static mkbcrypt, for the tiny image")
    probe.add_argument("folder", type=pathlib.Path, help="where the settings go, removed afterwards")
    podman = commands.add_parser("podman", help="podman with the settings in the folder, written if need be")
    podman.add_argument("folder", type=pathlib.Path)
    podman.add_argument("arguments", nargs=argparse.REMAINDER, help="podman's")
    commands.add_parser("remove", help="removes what podman kept for the folder").add_argument(
        "folder", type=pathlib.Path)
    commands.add_parser("digests", help="the digests of the layout's index and of each manifest it lists") \
        .add_argument("layout", type=pathlib.Path)
    options = parser.parse_args(arguments)
    if options.command == "probe":
        probed = options.folder.resolve()
        try:
            why = why_no_container_runs(podman_environment(probed), options.program)
        finally:
            remove(probed)
        if why and containers_must_run():
            sys.exit(f"no container runs on this machine, where one must: {why}")
        print(why)
    elif options.command == "podman":
        os.execvpe("podman", ["podman", *options.arguments], podman_environment(options.folder.resolve()))
    elif options.command == "remove":
        remove(options.folder.resolve())
    else:
        print(*layout_digests(options.layout), sep="\n")


if __name__ == "__main__":
    main(sys.argv[1:])
