#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The release's SBOMs, in CycloneDX 1.6 JSON: one for each architecture's
program and one for the container image. Each names the program (version,
licence, SHA-256 of the file shipped) and what it holds of others' code, as
scripts/release/linked_in.py found it from the link: each Debian source package with
its version, licence (SPDX) and package URL, and each file the link took
from it with its SHA-256. Everything in them comes from their inputs, dated
SOURCE_DATE_EPOCH, with a serial number derived from their content, so one
commit always gives the same bytes.

Usage: scripts/release/sbom.py VERSION OUTPUT_FOLDER [--program ARCH PROGRAM LINKED_IN_FOLDER]...
       [--image DIGEST]"""
import argparse
import datetime
import hashlib
import json
import os
import pathlib
import uuid

from linked_in import OWN_LICENCE, licence_expression  # beside this script, on Python's path when it runs


def sha256(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def program_component(version: str, arch: str, program: pathlib.Path, linked_in: pathlib.Path) -> dict:
    found = json.loads((linked_in / "components.json").read_text())
    libraries = [{
        "type": "library", "bom-ref": f"{arch}/{c['name']}@{c['version']}", "name": c["name"],
        "version": c["version"], "licenses": [{"expression": c["licence"]}],
        "purl": f"pkg:deb/debian/{c['name']}@{c['version']}?arch=source",
        "externalReferences": [{"type": "source-distribution", "url": c["source"]}],
        "components": [{"type": "file", "bom-ref": f"{arch}/{c['name']}{f['path']}", "name": f["path"],
                        "hashes": [{"alg": "SHA-256", "content": f["sha256"]}]} for f in c["files"]],
    } for c in found]
    return {"type": "application", "bom-ref": f"{arch}/mkbcrypt@{version}", "name": "mkbcrypt", "version": version,
            "description": f"the static program for {arch}", "licenses": [{"expression": OWN_LICENCE}],
            "hashes": [{"alg": "SHA-256", "content": sha256(program)}],
            "properties": [{"name": "mkbcrypt:architecture", "value": arch},
                           {"name": "mkbcrypt:licences-of-the-whole", "value": licence_expression(found)}],
            "components": libraries}


def document(subject: dict, components: list) -> dict:
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    body = {"bomFormat": "CycloneDX", "specVersion": "1.6", "version": 1,
            "metadata": {"timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
                         .strftime("%Y-%m-%dT%H:%M:%SZ"),
                         "tools": {"components": [{"type": "application", "name": "mkbcrypt scripts/release/sbom.py"}]},
                         "component": subject},
            "components": components,
            "dependencies": [{"ref": subject["bom-ref"], "dependsOn": [c["bom-ref"] for c in components]}]}
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "mkbcrypt-sbom:" + json.dumps(body, sort_keys=True))
    return {"bomFormat": body.pop("bomFormat"), "specVersion": body.pop("specVersion"),
            "serialNumber": f"urn:uuid:{serial}", **body}


def main() -> None:
    parser = argparse.ArgumentParser(description="The release's SBOMs, in CycloneDX 1.6 JSON.")
    parser.add_argument("version")
    parser.add_argument("out", type=pathlib.Path, metavar="output_folder")
    # Three words, not one string split at a mark: a path may hold any mark but NUL.
    parser.add_argument("--program", nargs=3, action="append", default=[], metavar=("ARCH", "PROGRAM", "LINKED_IN"),
                        help="an architecture's program and the folder where scripts/release/linked_in.py wrote what it holds")
    parser.add_argument("--image", metavar="DIGEST", help="the image index's digest, for the image's SBOM")
    options = parser.parse_args()
    version, out, image = options.version, options.out, options.image
    components = []
    for arch, program, linked_in in options.program:
        component = program_component(version, arch, pathlib.Path(program), pathlib.Path(linked_in))
        components.append(component)
        subject = dict(component)
        libraries = subject.pop("components")
        (out / f"mkbcrypt-{version}-{arch}.cdx.json").write_text(
            json.dumps(document(subject, libraries), indent=2) + "\n")
    if image:
        subject = {"type": "container", "bom-ref": f"image/mkbcrypt@{version}", "name": "mkbcrypt",
                   "version": version, "description": "the container image, every architecture in one index",
                   "licenses": [{"expression": OWN_LICENCE}],
                   "hashes": [{"alg": "SHA-256", "content": image.removeprefix("sha256:")}]}
        (out / f"mkbcrypt-{version}-image.cdx.json").write_text(
            json.dumps(document(subject, components), indent=2) + "\n")


if __name__ == "__main__":
    main()
