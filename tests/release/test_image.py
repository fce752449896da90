# SPDX-License-Identifier: MIT
"""The release's container image: an OCI archive whose index lists every
architecture, each image the static program and its notices alone, the
program its entrypoint, run as
user 65534, labelled and dated SOURCE_DATE_EPOCH; loaded into podman and run
with no network on a read-only root; pushed to a Docker registry on loopback
with skopeo, pulled back by its digest and run again."""
import contextlib
import datetime
import gzip
import hashlib
import io
import json
import pathlib
import secrets
import shutil
import subprocess
import tarfile

import bcrypt
import pytest

import architectures
import containers
import environment
import servers  # the interop suite's servers (the Docker registry), which pytest.ini puts on the path
import recipes
from conftest import ARCHITECTURES, PROJECT_VERSION, RELEASE, SOURCE, VERSION, later_version, program_of
from hashes_its_argument import assert_hash_of

# Its fixtures (the image loaded into podman, among them) are made once: scripts/release/make_and_check.sh runs the checks
# side by side (pytest-xdist), these on one worker.
pytestmark = pytest.mark.xdist_group("image")

REFERENCE = f"mkbcrypt:{VERSION}"
# Text, as a container's arguments must be: see test_bytes_that_are_not_utf8_do_not_reach_the_program.
PASSWORDS = ["correct horse battery staple", "", "--help", "p\u00e4ssw\u00f6rd \u20ac \u65e5\u672c", "\u20ac" * 24]
TOO_LONG = "x" * 73


def platform(arch: str) -> dict:
    """The architecture's platform in an image index, as the table of architectures names it
    (cmake/toolchains/architectures.tsv)."""
    name = "linux/amd64" if arch == "amd64" else architectures.field(arch, "oci_platform")
    parts = name.split("/")
    return {"os": parts[0], "architecture": parts[1], **({"variant": parts[2]} if len(parts) > 2 else {})}


@pytest.fixture(scope="module")
def layout(release) -> dict:
    """The files of the OCI archive, by name."""
    with tarfile.open(release / f"mkbcrypt-{VERSION}-image.tar") as archive:
        return {member.name.removeprefix("./"): archive.extractfile(member).read()
                for member in archive.getmembers() if member.isfile()}


def blob(layout: dict, digest: str) -> bytes:
    data = layout[f"blobs/sha256/{digest.removeprefix('sha256:')}"]
    assert hashlib.sha256(data).hexdigest() == digest.removeprefix("sha256:")
    return data


def index_digest(layout: dict) -> str:
    top, = json.loads(layout["index.json"])["manifests"]
    assert top["annotations"] == {"org.opencontainers.image.ref.name": REFERENCE}
    assert top["mediaType"] == "application/vnd.oci.image.index.v1+json"
    return top["digest"]


def test_the_index_lists_every_architecture_each_image_the_program_alone(release, layout, commit_time):
    manifests = json.loads(blob(layout, index_digest(layout)))["manifests"]
    assert [manifest["platform"] for manifest in manifests] == [platform(arch) for arch in ARCHITECTURES]
    created = datetime.datetime.fromtimestamp(commit_time, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    revision = subprocess.run(["git", "rev-parse", "HEAD"], cwd=SOURCE, capture_output=True, text=True,
                              check=True).stdout.strip()
    for arch, entry in zip(ARCHITECTURES, manifests):
        manifest = json.loads(blob(layout, entry["digest"]))
        image = json.loads(blob(layout, manifest["config"]["digest"]))
        assert (image["os"], image["architecture"], image["created"]) == ("linux", platform(arch)["architecture"],
                                                                          created)
        config = image["config"]
        assert (config["User"], config["Entrypoint"], config.get("Cmd")) == ("65534:65534", ["/mkbcrypt"], None)
        labels = {name.removeprefix("org.opencontainers.image."): value for name, value in config["Labels"].items()}
        assert {name: labels[name] for name in ("version", "revision", "created")} == \
            {"version": VERSION, "revision": revision, "created": created}
        assert labels["licenses"].startswith("MIT AND ")  # and the code linked in: test_notices.py
        assert labels["source"].startswith("https://")

        # One layer, and in it the program and its notices alone: no shell, no other file.
        layer, = manifest["layers"]
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(blob(layout, layer["digest"])))) as files:
            members = files.getmembers()
            assert sorted((m.name, m.mode & 0o7777, m.uid, m.gid, m.mtime) for m in members) == \
                [("mkbcrypt", 0o755, 0, 0, commit_time), ("usr", 0o755, 0, 0, commit_time),
                 ("usr/share", 0o755, 0, 0, commit_time), ("usr/share/doc", 0o755, 0, 0, commit_time),
                 ("usr/share/doc/mkbcrypt", 0o755, 0, 0, commit_time),
                 ("usr/share/doc/mkbcrypt/NOTICES", 0o644, 0, 0, commit_time)], arch
            assert files.extractfile("mkbcrypt").read() == program_of(release, arch), arch


@pytest.fixture(scope="module")
def podman(release, tmp_path_factory):
    """podman's environment, its settings and images in a folder of the build, where a container runs;
    removed afterwards."""
    folder = RELEASE.parent / "release-containers"
    containers.remove(folder)
    program = tmp_path_factory.mktemp("probe") / "mkbcrypt"
    program.write_bytes(program_of(release, "amd64"))
    program.chmod(0o755)
    try:
        settings = containers.podman_environment(folder)
        environment.skip_unless_containers_run(settings, program)
        yield settings
    finally:
        containers.remove(folder)


def run(podman: dict, *arguments, **options) -> subprocess.CompletedProcess:
    return subprocess.run(["podman", *arguments], env=podman, capture_output=True, timeout=300, check=False,
                          **options)


RUN = ["run", "--rm", "--network=none", "--read-only"]


def assert_runs_as_the_program_does(podman: dict, image: str) -> None:
    """The image hashes the password it is given and no other, with no argument ends with status 1 and
    prints nothing, and refuses a password over 72 bytes with status 2 and one line."""
    for password in PASSWORDS:
        result = run(podman, *RUN, image, password.encode())
        assert (result.returncode, result.stderr) == (0, b""), (password, result)
        assert_hash_of(result.stdout, password.encode())
    without = run(podman, *RUN, image)
    assert (without.returncode, without.stdout, without.stderr) == (1, b"", b"")
    refused = run(podman, *RUN, image, TOO_LONG)
    assert (refused.returncode, refused.stdout) == (2, b"")
    assert refused.stderr.startswith(b"mkbcrypt: ") and refused.stderr.count(b"\n") == 1, refused.stderr


@pytest.fixture(scope="module")
def loaded(podman, release) -> str:
    result = run(podman, "load", "--input", release / f"mkbcrypt-{VERSION}-image.tar", text=True)
    assert result.returncode == 0, result.stderr
    assert f"Loaded image: localhost/{REFERENCE}" in result.stdout, result.stdout
    return f"localhost/{REFERENCE}"


def test_the_loaded_image_runs_as_the_program_does(podman, loaded):
    assert_runs_as_the_program_does(podman, loaded)


def user_inside(pid: str) -> int:
    """The user id that a process of a container has in the container: its id here, mapped through its user
    namespace (none for root's containers, which map every id to itself)."""
    here = int(pathlib.Path(f"/proc/{pid}/status").read_text().split("\nUid:")[1].split()[0])
    for line in pathlib.Path(f"/proc/{pid}/uid_map").read_text().splitlines():
        inside, outside, count = (int(field) for field in line.split())
        if outside <= here < outside + count:
            return inside + here - outside
    raise AssertionError(f"user {here} is not mapped into the container")


def test_it_runs_as_user_65534(podman, loaded):
    # Once the runtime has made the container, its first process has taken
    # the image's user, and waits to start the program.
    container = run(podman, "create", "--network=none", "--read-only", loaded, "password", text=True).stdout.strip()
    try:
        assert run(podman, "init", container).returncode == 0
        pid = run(podman, "inspect", "--format", "{{.State.Pid}}", container, text=True).stdout.strip()
        assert user_inside(pid) == 65534
        started = run(podman, "start", "--attach", container)
        assert started.returncode == 0 and bcrypt.checkpw(b"password", started.stdout), started
    finally:
        run(podman, "rm", "--force", container)


def test_bytes_that_are_not_utf8_do_not_reach_the_program(podman, loaded):
    # A container's arguments travel as JSON text, to the runtime: podman
    # puts U+FFFD in place of each byte that is not UTF-8, and the program
    # hashes that password instead. So the README says: text only.
    result = run(podman, *RUN, loaded, b"p\xe4ss")
    assert result.returncode == 0 and bcrypt.checkpw("p\ufffdss".encode(), result.stdout), result
    assert not bcrypt.checkpw(b"p\xe4ss", result.stdout)


def test_what_podman_keeps_on_disk_of_the_password_of_a_removed_container(podman, loaded):
    # What the README says of the container route: podman 4 (Debian 12) writes a container's arguments
    # into its state database on disk, and they stay there after --rm has removed the container; podman 5
    # (Debian 13 and later) keeps none there. A podman that changes either shows here.
    password = f"kept-{secrets.token_hex(8)}"
    assert run(podman, *RUN, loaded, password).returncode == 0
    graph_root = pathlib.Path(run(podman, "info", "--format", "{{.Store.GraphRoot}}", text=True).stdout.strip())
    holders = []
    for path in graph_root.rglob("*"):
        with contextlib.suppress(OSError):  # a rootless container's files may belong to its mapped users
            if path.is_file() and not path.is_symlink() and password.encode() in path.read_bytes():
                holders.append(path.relative_to(graph_root))
    print(f"files that hold the password after the run: {holders}")
    version = run(podman, "version", "--format", "{{.Client.Version}}", text=True).stdout.strip()
    if int(version.split(".")[0]) < 5:
        assert holders and all(path.parts[0] == "libpod" for path in holders), holders
    else:
        assert holders == [], f"podman {version}: {holders}"


IDENTITY = "mkbcrypt.invalid/mkbcrypt"  # the image as published, which its signatures name


def signature_settings(folder: pathlib.Path, registry: str, keyring: pathlib.Path, lookaside: pathlib.Path) -> tuple:
    """The policy of doc/packaging.md, which takes from the registry's mkbcrypt only images that the key
    signed for IDENTITY and their tag, with the registry and the keyring's place put in, and a registries.d
    folder that finds their signatures in `lookaside`: (policy.json, registries.d)."""
    folder.mkdir(parents=True, exist_ok=True)
    policy = folder / "policy.json"
    documented = recipes.of_documents(SOURCE)["image-policy"]
    assert json.loads(documented)["transports"]["docker"]["REGISTRY/mkbcrypt"][0]["signedIdentity"][
        "signedPrefix"] == IDENTITY
    policy.write_text(documented.replace("REGISTRY", registry).replace(
        "/etc/apt/keyrings/mkbcrypt-archive-keyring.pgp", str(keyring)))
    registries = folder / "registries.d"
    registries.mkdir(exist_ok=True)
    (registries / "mkbcrypt.yaml").write_text(f"docker:\n  {registry}:\n    lookaside: file://{lookaside}\n")
    return policy, registries


def test_from_a_registry_only_the_image_that_the_key_signed_is_taken(podman, release, other_keyring, tmp_path):
    # The release's archive pushed under its own tag, and under a later version's, as an attacker who holds
    # the registry would pass an older signed image off as a newer one; skopeo and podman take the first by
    # policy, and refuse it without its signatures, for another key, under the later tag, or with a
    # signature of another manifest.
    keyring = release / "mkbcrypt-archive-keyring.pgp"
    archive = f"oci-archive:{release / f'mkbcrypt-{VERSION}-image.tar'}:{REFERENCE}"
    with servers.http_server("Docker registry", [("alice", bcrypt.hashpw(b"pw", bcrypt.gensalt(4)))]) as endpoint:
        registry = str(endpoint)
        credentials = ["--creds", "alice:pw", "--tls-verify=false"]
        later = later_version()
        for tag in (VERSION, later):
            subprocess.run(["skopeo", "copy", "--all", "--dest-creds", "alice:pw", "--dest-tls-verify=false", archive,
                            f"docker://{registry}/mkbcrypt:{tag}"], env=podman, capture_output=True, timeout=300,
                           check=True)

        def skopeo_takes(tag: str, policy: pathlib.Path, registries: pathlib.Path) -> subprocess.CompletedProcess:
            return subprocess.run(["skopeo", "--policy", policy, "--registries.d", registries, "copy", "--remove-signatures",
                                   "--src-creds", "alice:pw", "--src-tls-verify=false",
                                   f"docker://{registry}/mkbcrypt:{tag}", f"oci:{tmp_path / 'copied'}:{tag}"],
                                  env=podman, capture_output=True, text=True, timeout=300, check=False)

        def refuses(result: subprocess.CompletedProcess, words: str = "signature") -> None:
            assert result.returncode != 0 and words in result.stderr.lower(), result.stderr

        policy, registries = signature_settings(tmp_path / "ours", registry, keyring, release / "image-signatures")
        assert skopeo_takes(VERSION, policy, registries).returncode == 0
        refuses(skopeo_takes(later, policy, registries))
        (tmp_path / "none").mkdir()
        refuses(skopeo_takes(VERSION, *signature_settings(tmp_path / "unsigned", registry, keyring, tmp_path / "none")))
        refuses(skopeo_takes(VERSION, *signature_settings(tmp_path / "other", registry, other_keyring,
                                                          release / "image-signatures")))
        # Each signature in the place of another manifest's: good signatures, each of another manifest.
        swapped = tmp_path / "swapped"
        signed = sorted((release / "image-signatures").iterdir())
        for place, signature in zip(signed, signed[1:] + signed[:1]):
            (swapped / place.name).mkdir(parents=True)
            shutil.copy(signature / "signature-1", swapped / place.name / "signature-1")
        refuses(skopeo_takes(VERSION, *signature_settings(tmp_path / "swapped-settings", registry, keyring, swapped)))

        # podman, which reads registries.d from the user's configuration, by the same policy; then runs it.
        home = tmp_path / "home"
        shutil.copytree(registries, home / ".config" / "containers" / "registries.d")
        pulled = run(podman | {"HOME": str(home)}, "pull", "--signature-policy", policy, *credentials,
                     f"{registry}/mkbcrypt:{VERSION}", text=True)
        assert pulled.returncode == 0, pulled.stderr
        assert_runs_as_the_program_does(podman, f"{registry}/mkbcrypt:{VERSION}")
        refused = run(podman | {"HOME": str(home)}, "pull", "--signature-policy", policy, *credentials,
                      f"{registry}/mkbcrypt:{later}", text=True)
        assert refused.returncode != 0 and "signature" in refused.stderr.lower(), refused.stderr


def test_pushed_to_a_registry_and_pulled_back_by_digest_it_runs_and_lists_every_architecture(podman, release,
                                                                                            layout, tmp_path):
    # The registry's user has a hash that the release's own program made.
    (tmp_path / "amd64").write_bytes(program_of(release, "amd64"))
    (tmp_path / "amd64").chmod(0o755)
    password = "registry password"
    hashed = subprocess.run([tmp_path / "amd64", password], capture_output=True, check=True).stdout
    credentials = f"alice:{password}"
    with servers.http_server("Docker registry", [("alice", hashed)]) as registry:
        tag = f"docker://{registry}/{REFERENCE}"
        copied = subprocess.run(["skopeo", "copy", "--all", "--dest-creds", credentials, "--dest-tls-verify=false",
                                 f"oci-archive:{release / f'mkbcrypt-{VERSION}-image.tar'}:{REFERENCE}", tag],
                                env=podman, capture_output=True, text=True, timeout=300, check=False)
        assert copied.returncode == 0, copied.stderr
        raw = subprocess.run(["skopeo", "inspect", "--raw", "--creds", credentials, "--tls-verify=false", tag],
                             env=podman, capture_output=True, timeout=300, check=True).stdout
        digest = f"sha256:{hashlib.sha256(raw).hexdigest()}"
        assert digest == index_digest(layout)  # the index as released, byte for byte
        assert [m["platform"] for m in json.loads(raw)["manifests"]] == [platform(arch) for arch in ARCHITECTURES]

        by_digest = f"{registry}/mkbcrypt@{digest}"
        pulled = run(podman, "pull", "--creds", credentials, "--tls-verify=false", by_digest, text=True)
        assert pulled.returncode == 0, pulled.stderr
        assert_runs_as_the_program_does(podman, by_digest)


def test_the_containerfile_builds_this_version_by_default():
    # A user's own build of the image is labelled with the version of the tree.
    assert f"ARG VERSION={PROJECT_VERSION}\n" in (SOURCE / "Containerfile").read_text()
