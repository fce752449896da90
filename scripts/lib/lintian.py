# SPDX-License-Identifier: MIT
"""lintian on one of mkbcrypt's .deb files, every tag shown (-E -I --pedantic),
so that what a check rejects can reach it.

The one exception is the override that the other lintian needs: Debian 12's
lintian takes a static PIE for a library that lacks its prerequisites, later
lintian knows it for a static program (cmake/packaging.cmake), and each reports
the other's line as an unused override, an I: tag. That tag, naming one of those
two tags and nothing else, is left out.

lintian takes seconds a package, and the test command gives it the same
package more than once (a cross build's .deb is the release's): where
MKBCRYPT_LINTIAN_VERDICTS names a folder, each verdict is kept there under
the package's SHA-256 and lintian's version, and a package seen before gets
its verdict again without a second run.

As a program: lintian.py DEB-FILE prints each complaint and exits 1 if any."""
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

OTHER_LINTIANS_OVERRIDE = re.compile(
    r"^I: mkbcrypt: unused-override (shared-library-lacks-prerequisites|statically-linked-binary) "
    r"\[usr/bin/mkbcrypt\] \[usr/share/lintian/overrides/mkbcrypt:\d+\]$")


def complaints(package, environment: dict = None) -> list:
    """lintian's lines about `package` that a check must reject: every tag but the exception above. Its
    temporary databases go where `environment` (HOME, TMPDIR) says."""
    verdicts = os.environ.get("MKBCRYPT_LINTIAN_VERDICTS")
    if not verdicts:
        return run_lintian(package, environment)
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "lintian"], capture_output=True, text=True,
                             check=False).stdout
    key = hashlib.sha256(pathlib.Path(package).read_bytes() + version.encode()).hexdigest()
    kept = pathlib.Path(verdicts) / f"{key}.json"
    if kept.is_file():
        return json.loads(kept.read_text())
    tags = run_lintian(package, environment)
    kept.parent.mkdir(parents=True, exist_ok=True)
    partial = kept.with_suffix(f".{os.getpid()}")
    partial.write_text(json.dumps(tags))
    partial.replace(kept)
    return tags


def run_lintian(package, environment: dict = None) -> list:
    result = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental", str(package)],
                            capture_output=True, text=True, check=False, env=environment)
    tags = [line for line in result.stdout.splitlines()
            if re.match(r"^[EWIPXO]: ", line) and not OTHER_LINTIANS_OVERRIDE.match(line)]
    if result.returncode != 0:
        tags.append(f"lintian ended with status {result.returncode}: {result.stderr.strip()}")
    return tags


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: lintian.py DEB-FILE")
    with tempfile.TemporaryDirectory() as folder:
        found = complaints(sys.argv[1], {**os.environ, "HOME": folder, "TMPDIR": folder})
    if found:
        print(*found, sep="\n")
    sys.exit(1 if found else 0)
