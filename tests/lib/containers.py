# SPDX-License-Identifier: MIT
"""Podman for the tests, with settings and images of their own in a folder
of the build and runtime files in a short folder of /tmp, never the
machine's: runc with cgroupfs (crun refuses a machine with hybrid cgroups),
no network, small resource limits (the default ones may exceed the machine's
hard limits), and no registry to search. All of it is removed afterwards,
and so is a cache of the machine's that podman and skopeo write as root, if
the tests made it. A place that cannot run a container skips the check, with
what it needs."""
import contextlib
import hashlib
import os
import pathlib
import pwd
import resource
import shutil
import signal
import subprocess

import environment


def subordinate_ids(path: str, user: pwd.struct_passwd) -> int:
    """How many subordinate ids /etc/subuid or /etc/subgid gives the user."""
    table = pathlib.Path(path)
    rows = [line.strip().split(":") for line in (table.read_text().splitlines() if table.exists() else [])]
    return sum(int(row[2]) for row in rows if len(row) == 3 and row[0] in (user.pw_name, str(user.pw_uid)))


def skip_unless_containers_run() -> None:
    """Skips the check where no container can run: root without CAP_SYS_ADMIN (a container's own root, say),
    or another user without the 65536 subordinate user and group ids that a rootless container maps user
    65534 into."""
    if environment.is_root():
        if missing := environment.missing_capabilities(environment.CAP_SYS_ADMIN):
            environment.skip_for_environment(f"{missing[0]}, to run a container")
        return
    user = pwd.getpwuid(os.getuid())
    if min(subordinate_ids("/etc/subuid", user), subordinate_ids("/etc/subgid", user)) < 65536 or \
            not shutil.which("newuidmap"):
        environment.skip_for_environment("65536 subordinate user and group ids (/etc/subuid, /etc/subgid) and "
                                         "newuidmap, to run a rootless container")


# podman and skopeo note where they have seen each layer in a cache: root's is the machine's, which no
# setting moves, and the tests remove it if it was not there before them.
MACHINE_CACHE = pathlib.Path("/var/lib/containers/cache/blob-info-cache-v1.boltdb")
MACHINE_CACHE_WAS_THERE = not environment.is_root() or MACHINE_CACHE.exists()  # only root may look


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
    if not environment.is_root():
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
    pivot = "" if environment.root_is_a_mount_point() else "no_pivot_root = true\n"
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
    graphroot = f'graphroot = "{folder}/storage"\n' if environment.is_root() else ""
    (folder / "storage.conf").write_text(f"""[storage]
driver = "vfs"
{graphroot}runroot = "{runtime}/run"
""")
    (folder / "registries.conf").write_text("unqualified-search-registries = []\n")
    return dict(os.environ, **settings_of(folder))


def remove(folder: pathlib.Path) -> None:
    """Removes what podman kept for `folder`: another user's files belong to subordinate ids, which `podman
    unshare` maps back, and its podman leaves a process that holds its user namespace."""
    runtime = runtime_of(folder)
    pause = runtime / "tmp" / "pause.pid"
    holder = ""
    if (folder / "data").exists() and not environment.is_root():
        # The file that names the holding process goes with the runtime folder: read in the same call.
        holder = subprocess.run(["podman", "unshare", "sh", "-c", 'cat "$0"; rm -rf "$1" "$2"', pause,
                                 folder / "data", runtime], env=dict(os.environ, **settings_of(folder)),
                                capture_output=True, text=True, check=False).stdout
    elif pause.exists():
        holder = pause.read_text()
    with contextlib.suppress(OSError, ValueError):
        os.kill(int(holder), signal.SIGKILL)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(runtime, ignore_errors=True)
    if not MACHINE_CACHE_WAS_THERE:
        MACHINE_CACHE.unlink(missing_ok=True)
        for made in (MACHINE_CACHE.parent, MACHINE_CACHE.parent.parent):
            with contextlib.suppress(OSError):  # not empty: something else keeps its files there
                made.rmdir()
