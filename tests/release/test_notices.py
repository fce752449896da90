# SPDX-License-Identifier: MIT
"""What each released program holds of others' code, said wherever it
ships: the C library and GCC's start files that the static link took, with
the exact versions of their Debian source packages as dpkg gives them here.
The tarball's NOTICES holds their licence texts; the .deb's Built-Using
names them and its copyright file too; the image carries NOTICES and a
licence label that covers them; the SBOMs name each with its version,
licence and hashes, and pass CycloneDX's own validator."""
import gzip
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest

import architectures
from conftest import ARCHITECTURES, RELEASE, SOURCE, VERSION, program_of, sha256

SBOM_VALIDATOR = SOURCE / "tests" / "release" / "sbom"


def dpkg(package: str, field: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f", f"${{{field}}}", package], capture_output=True, text=True,
                          check=True).stdout


def expected_libc(arch: str) -> tuple:
    """(source package, version) of the C library that the architecture's program links, as dpkg says: musl's
    own package on amd64, else the glibc that the cross toolchain's libc6-dev was built from."""
    if arch == "amd64":
        return "musl", dpkg("musl-dev", "source:Version")
    built_using = dpkg(f"libc6-dev-{arch}-cross", "Built-Using")
    return "glibc", re.search(r"(?:^|, )glibc \(= ([^)]+)\)", built_using).group(1)


LICENCE_TEXTS = {"musl": "Permission is hereby granted, free of charge",
                 "glibc": "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1"}


def notices_of(arch: str) -> str:
    with tarfile.open(RELEASE / f"mkbcrypt-{VERSION}-{arch}.tar.gz") as archive:
        return archive.extractfile(f"mkbcrypt-{VERSION}-{arch}/NOTICES").read().decode()


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_the_tarball_notices_name_the_c_library_and_gcc_with_their_sources_and_licence_texts(release, arch):
    text = notices_of(arch)
    libc, version = expected_libc(arch)
    assert f"  {libc} {version} (" in text and f"apt-get source {libc}={version}" in text
    assert re.search(r"^  gcc-\d+ \S+ \(GPL-3\.0-or-later WITH GCC-exception-3\.1\)", text, re.MULTILINE)
    for needed in (LICENCE_TEXTS[libc], "GCC RUNTIME LIBRARY EXCEPTION", "GNU GENERAL PUBLIC LICENSE\n"
                   "                       Version 3", (SOURCE / "LICENSE").read_text()):
        assert needed in text, needed[:40]


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_the_deb_says_built_using_and_its_copyright_names_them(release, arch, tmp_path):
    package = release / f"mkbcrypt_{VERSION}_{arch}.deb"
    built_using = subprocess.run(["dpkg-deb", "-f", package, "Built-Using"], capture_output=True, text=True,
                                 check=True).stdout.strip()
    entries = dict(re.findall(r"([a-z0-9.+-]+) \(= ([^)]+)\)", built_using))
    libc, version = expected_libc(arch)
    assert entries.pop(libc) == version
    gcc, = entries  # and GCC's start files, nothing else
    assert re.fullmatch(r"gcc-\d+", gcc), built_using
    subprocess.run(["dpkg-deb", "-x", package, tmp_path], check=True)
    copyright_text = (tmp_path / "usr/share/doc/mkbcrypt/copyright").read_text()
    for name, at in re.findall(r"([a-z0-9.+-]+) \(= ([^)]+)\)", built_using):
        assert f" {name} {at}: " in copyright_text


def image_of(arch: str) -> tuple:
    """(the image's configuration, its layer's files by name) for the architecture, from the release's archive."""
    with tarfile.open(RELEASE / f"mkbcrypt-{VERSION}-image.tar") as archive:
        blobs = {member.name.removeprefix("./"): archive.extractfile(member).read()
                 for member in archive.getmembers() if member.isfile()}

    def blob(digest: str) -> bytes:
        return blobs[f"blobs/sha256/{digest.removeprefix('sha256:')}"]
    index = json.loads(blob(json.loads(blobs["index.json"])["manifests"][0]["digest"]))
    platform = "amd64" if arch == "amd64" else architectures.field(arch, "oci_platform").split("/")[1]
    entry = next(m for m in index["manifests"] if m["platform"]["architecture"] == platform and
                 (arch != "armel" or m["platform"].get("variant") == "v5") and
                 (arch != "armhf" or m["platform"].get("variant") == "v7"))
    manifest = json.loads(blob(entry["digest"]))
    layer, = manifest["layers"]
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(blob(layer["digest"])))) as files:
        contents = {m.name: files.extractfile(m).read() for m in files.getmembers() if m.isfile()}
    return json.loads(blob(manifest["config"]["digest"])), contents


def sbom(name: str) -> dict:
    return json.loads((RELEASE / name).read_text())


def whole_licences(document: dict) -> str:
    """What an architecture's SBOM says of the licences of its program as a whole."""
    properties = document["metadata"]["component"]["properties"]
    return next(p["value"] for p in properties if p["name"] == "mkbcrypt:licences-of-the-whole")


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_the_image_carries_the_notices_and_a_licence_label_that_covers_them(release, arch):
    config, files = image_of(arch)
    assert files["usr/share/doc/mkbcrypt/NOTICES"].decode() == notices_of(arch)
    label = config["config"]["Labels"]["org.opencontainers.image.licenses"]
    libc, _ = expected_libc(arch)
    assert label == whole_licences(sbom(f"mkbcrypt-{VERSION}-{arch}.cdx.json"))
    assert label.startswith("MIT AND ") and "GPL-3.0-or-later WITH GCC-exception-3.1" in label
    assert ("LGPL-2.1-or-later" in label) == (libc == "glibc")


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_the_sbom_names_the_program_and_each_component_with_version_licence_and_hashes(release, arch):
    document = sbom(f"mkbcrypt-{VERSION}-{arch}.cdx.json")
    program = document["metadata"]["component"]
    assert (program["name"], program["version"]) == ("mkbcrypt", VERSION)
    assert program["hashes"] == [{"alg": "SHA-256", "content": sha256(program_of(release, arch))}]
    libc, version = expected_libc(arch)
    found = {c["name"]: c for c in document["components"]}
    assert found[libc]["version"] == version and found[libc]["licenses"]
    for component in found.values():
        assert component["version"] and component["licenses"] and component["components"]
        for file in component["components"]:  # each file the link took, hashed as it is here
            assert file["hashes"] == [{"alg": "SHA-256", "content": sha256(pathlib.Path(file["name"]).read_bytes())}]


def test_the_image_sbom_names_every_architectures_program():
    document = sbom(f"mkbcrypt-{VERSION}-image.cdx.json")
    assert document["metadata"]["component"]["type"] == "container"
    assert sorted(p["value"] for c in document["components"] for p in c["properties"]
                  if p["name"] == "mkbcrypt:architecture") == sorted(ARCHITECTURES)


@pytest.fixture(scope="module")
def validator(tmp_path_factory) -> pathlib.Path:
    """CycloneDX's own validator, from npm, at the versions that package-lock.json pins."""
    folder = tmp_path_factory.mktemp("sbom-validator")
    for name in ("package.json", "package-lock.json", "validate.js"):
        shutil.copy(SBOM_VALIDATOR / name, folder / name)
    installed = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=folder,
                               capture_output=True, text=True, timeout=300, check=False)
    assert installed.returncode == 0, installed.stderr
    return folder


def test_every_sbom_passes_cyclonedx_s_validator_and_a_broken_one_does_not(release, validator, tmp_path):
    documents = sorted(release.glob("*.cdx.json"))
    assert len(documents) == len(ARCHITECTURES) + 1
    broken = json.loads(documents[0].read_text())
    broken["components"][0]["type"] = "a library"
    (tmp_path / "broken.cdx.json").write_text(json.dumps(broken))
    result = subprocess.run(["node", validator / "validate.js", *documents, tmp_path / "broken.cdx.json"],
                            capture_output=True, text=True, timeout=300, check=False,
                            env=dict(os.environ, NODE_PATH=str(validator / "node_modules")))
    print(result.stdout + result.stderr)
    verdicts = result.stdout.splitlines()
    assert verdicts[:-1] == [f"{document}: valid CycloneDX 1.6" for document in documents]
    assert verdicts[-1].startswith(f"{tmp_path / 'broken.cdx.json'}: invalid: ") and result.returncode == 1
