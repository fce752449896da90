# SPDX-License-Identifier: MIT
"""The SBOMs that scripts/release/sbom.py writes of the programs it is named, whatever their paths hold (the release's
own checks, tests/release/test_notices.py, validate what it writes of a real release)."""
import hashlib
import json
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_each_program_is_named_by_its_own_arguments_whatever_its_path_holds(tmp_path):
    # A colon, a space and a quote in every path: a separator that a path can hold would split it.
    found = [{"name": "musl", "version": "1.2.3-1", "licence": "MIT", "source": "https://sources.invalid/musl",
              "files": [{"path": "/usr/lib/musl/lib/libc.a", "sha256": "ab" * 32}]}]
    arguments = []
    for arch in ("amd64", "s390x"):
        folder = tmp_path / f"build:{arch} 'x'"
        (folder / "linked-in").mkdir(parents=True)
        (folder / "linked-in" / "components.json").write_text(json.dumps(found))
        (folder / "mkbcrypt").write_bytes(f"the {arch} program".encode())
        arguments += ["--program", arch, folder / "mkbcrypt", folder / "linked-in"]
    out = tmp_path / "out:put"
    out.mkdir()
    subprocess.run([ROOT / "scripts" / "release" / "sbom.py", "1.0.0", out, *arguments, "--image", "sha256:" + "cd" * 32],
                   check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1767225600"))

    programs = []
    for arch in ("amd64", "s390x"):
        document = json.loads((out / f"mkbcrypt-1.0.0-{arch}.cdx.json").read_text())
        program = document["metadata"]["component"]
        assert program["hashes"] == [{"alg": "SHA-256",
                                      "content": hashlib.sha256(f"the {arch} program".encode()).hexdigest()}]
        assert {"name": "mkbcrypt:architecture", "value": arch} in program["properties"]
        assert [(c["name"], c["version"]) for c in document["components"]] == [("musl", "1.2.3-1")]
        programs.append(program["bom-ref"])
    image = json.loads((out / "mkbcrypt-1.0.0-image.cdx.json").read_text())
    assert image["metadata"]["component"]["hashes"] == [{"alg": "SHA-256", "content": "cd" * 32}]
    assert [c["bom-ref"] for c in image["components"]] == programs == ["amd64/mkbcrypt@1.0.0", "s390x/mkbcrypt@1.0.0"]
