#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks an earlier release before a new one takes its packages, and copies
only what it checked.

    previous.py KEYRING FOLDER POOL

FOLDER is the earlier release. Its SHA256SUMS must carry a good signature
of KEYRING (the new release's own key), and every file it lists must match;
its apt repository's InRelease must be signed by that key too, each
Packages file that this Release names must match it, and each package that
a Packages file names must match its entry there. The packages are then
copied into POOL, and the earlier Release's date is printed, in seconds
since 1970, for the new release to be later. Anything else ends with
status 1 and the reason, and POOL is left as it was."""
import email.utils
import hashlib
import pathlib
import shutil
import subprocess
import sys
import tempfile

SUITE = pathlib.Path("dists/stable")


class Refused(Exception):
    pass


def sha256(path: pathlib.Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def verified(keyring: pathlib.Path, signature: pathlib.Path, signed: pathlib.Path | None = None) -> bytes:
    """What gpgv found signed by the keyring: the signed file's bytes, or an inline signature's text."""
    with tempfile.TemporaryDirectory() as folder:
        output = pathlib.Path(folder) / "signed"
        command = ["gpgv", "--quiet", "--keyring", keyring.resolve(), "--output", output, signature]
        result = subprocess.run(command + ([signed] if signed else []), capture_output=True, text=True,
                                check=False)
        if result.returncode != 0:
            raise Refused(f"{signature} has no good signature of the release's key: {result.stderr.strip()}")
        return signed.read_bytes() if signed else output.read_bytes()


def stanzas(text: str) -> list:
    """The stanzas of a control file (Release, Packages), each a dict of its fields; a field's continuation
    lines are kept, each without its first space."""
    found = []
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith(" ") and name:
                fields[name] += "\n" + line[1:]
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            found.append(fields)
    return found


def check_listed(folder: pathlib.Path, listing: str, what: str) -> None:
    """Each line "SHA256 SIZE NAME" (or "SHA256  NAME") of `listing` names a file under `folder` that has
    that hash (and size)."""
    for line in listing.splitlines():
        parts = line.split()
        if not parts:
            continue
        digest, name, size = parts[0], parts[-1], parts[1] if len(parts) == 3 else None
        path = folder / name.removeprefix("*")
        if not path.is_file():
            raise Refused(f"{what} lists {name}, which the earlier release lacks")
        if (size is not None and path.stat().st_size != int(size)) or sha256(path) != digest:
            raise Refused(f"{path} is not the file that {what} lists")


def check(keyring: pathlib.Path, folder: pathlib.Path) -> tuple:
    """The earlier release checked: (its packages, each its place in the pool and its SHA-256; its Release's
    date)."""
    sums = folder / "SHA256SUMS"
    check_listed(folder, verified(keyring, folder / "SHA256SUMS.asc", sums).decode(), str(sums))
    repository = folder / "debian"
    release, = stanzas(verified(keyring, repository / SUITE / "InRelease").decode())
    if "SHA256" not in release or "Date" not in release:
        raise Refused(f"{repository / SUITE / 'InRelease'} lists no SHA256 or no Date")
    check_listed(repository / SUITE, release["SHA256"], "its InRelease")
    packages = []
    for line in release["SHA256"].splitlines():
        name = line.split()[-1] if line.strip() else ""
        if name.endswith("/Packages"):
            entries = stanzas((repository / SUITE / name).read_text())
            check_listed(repository, "\n".join(f"{entry['SHA256']} {entry['Size']} {entry['Filename']}"
                                               for entry in entries), str(repository / SUITE / name))
            packages += [(entry["Filename"], entry["SHA256"]) for entry in entries]
    if not packages:
        raise Refused(f"{repository / SUITE / 'InRelease'} lists no Packages file with a package")
    return sorted(set(packages)), int(email.utils.parsedate_to_datetime(release["Date"]).timestamp())


def main(arguments: list) -> int:
    if len(arguments) != 3:
        print("usage: previous.py KEYRING FOLDER POOL", file=sys.stderr)
        return 2
    keyring, folder, pool = (pathlib.Path(argument) for argument in arguments)
    try:
        packages, date = check(keyring, folder)
    except (Refused, OSError, KeyError, ValueError) as refusal:
        print(f"release: the earlier release in {folder} does not check: {refusal}", file=sys.stderr)
        return 1
    # Each copy is checked again, as what the new release will sign, whatever the folder holds by now.
    with tempfile.TemporaryDirectory(dir=pool.parent) as staging:
        for name, digest in packages:
            copy = pathlib.Path(staging) / pathlib.Path(name).name
            shutil.copyfile(folder / "debian" / name, copy)
            if sha256(copy) != digest:
                print(f"release: {folder / 'debian' / name} changed while it was copied", file=sys.stderr)
                return 1
        pool.mkdir(parents=True, exist_ok=True)
        for copy in pathlib.Path(staging).iterdir():
            copy.rename(pool / copy.name)
    print(date)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
