#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks every figure that the documents state against its one source.

doc/figures.tsv lists them, one a line: the document, the figure as the
document states it (a regular expression whose one group is the figure, read
with the document's line breaks as spaces), and its source:

  record FILE REGEX  the record of the run that measured it (records/...):
                     the group of REGEX's first match there
  tree FILE REGEX    a fact of the tree: the group of REGEX's first match in
                     FILE (a header, a list the tests read)
  count FILE REGEX   a count of the tree: how many lines of FILE match REGEX
  package NAME@RELEASE REGEX
                     the version of Debian's package NAME that a claim holds
                     for on Debian RELEASE (12, 13): the group of REGEX's
                     match in the installed version (dpkg-query), compared
                     only on that release with the package installed, as the
                     full test command has it; elsewhere counted apart

(record/1000 FILE REGEX: the value over 1000, for a figure stated in a
larger unit than its record's.)

A number must be its source's value rounded to as many decimals as it
shows (none, for a whole number); any other figure must be its source's
text. In a C++ source, the comment marks that
begin its lines are left out. Each figure must stand in its document:
a document changed alone, or a source changed alone, fails the check, with
one line for each figure that no longer agrees. A dated record
(records/KIND/DATE-MACHINE/) must be its machine's latest, so that a
document's figures are of one date.

Usage: scripts/check/figures.py [TABLE]   (default doc/figures.tsv; paths in
it are relative to the folder above the table's own folder)"""
import functools
import pathlib
import re
import subprocess
import sys


class NotHere(Exception):
    """A source that this machine does not have: another Debian release's package, or one not installed."""


@functools.cache
def debian_release() -> str:
    found = re.search(r'^VERSION_ID="?([0-9]+)', pathlib.Path("/etc/os-release").read_text(), re.MULTILINE)
    return found.group(1) if found else ""


def installed_version(package: str, pattern: str) -> str:
    name, _, release = package.partition("@")
    if release != debian_release():
        raise NotHere(f"Debian {release}'s {name}")
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", name], capture_output=True,
                            text=True, check=False)
    status, _, version = result.stdout.partition(" ")
    if result.returncode != 0 or status != "installed":
        raise NotHere(f"{name}, not installed")
    found = re.search(pattern, version)
    if not found:
        raise LookupError(f"{name}'s version {version} has nothing that matches {pattern!r}")
    return found.group(1)


def source_value(root: pathlib.Path, kind: str, file: str, pattern: str) -> str:
    if kind == "package":
        return installed_version(file, pattern)
    text = (root / file).read_text(encoding="utf-8")
    kind, _, divisor = kind.partition("/")
    if kind == "count":
        return str(sum(1 for line in text.splitlines() if re.search(pattern, line)))
    found = re.search(pattern, text, re.MULTILINE)
    if not found:
        raise LookupError(f"{file} has nothing that matches {pattern!r}")
    return str(float(found.group(1).replace(",", "")) / float(divisor)) if divisor else found.group(1)


def document_text(path: pathlib.Path) -> str:
    """The document's words, its line breaks as spaces (and in a C++ source, without the comment marks)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    if path.suffix in (".cpp", ".h"):
        lines = [re.sub(r"^\s*// ?", "", line) for line in lines]
    return " ".join(" ".join(lines).split())


def agrees(stated: str, value: str) -> bool:
    number = re.compile(r"-?[\d,]*\d(\.(\d+))?")
    shape = number.fullmatch(stated)
    if shape and number.fullmatch(value):
        decimals = len(shape.group(2) or "")
        return float(stated.replace(",", "")) == round(float(value.replace(",", "")), decimals)
    return stated == value


DATED_RECORD = re.compile(r"records/([^/]+)/(\d{4}-\d\d-\d\d)-([^/]+)/record\.txt")


def later_record(root: pathlib.Path, file: str) -> str:
    """A record of the same kind and machine as the dated record `file` (records/KIND/DATE-MACHINE/), but
    later, if there is one: a document quotes each machine's latest, so that its figures are of one date."""
    found = DATED_RECORD.fullmatch(file)
    if not found:
        return ""
    kind, date, machine = found.groups()
    later = sorted(folder.name for folder in (root / "records" / kind).glob(f"*-{machine}")
                   if DATED_RECORD.fullmatch(f"records/{kind}/{folder.name}/record.txt")
                   and folder.name[11:] == machine and folder.name[:10] > date)
    return f"records/{kind}/{later[-1]}/record.txt" if later else ""


def main() -> int:
    table = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "doc" /
                         "figures.tsv")
    root = table.resolve().parent.parent
    faults, checked, elsewhere = [], 0, 0
    for number, line in enumerate(table.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        document, figure, source = line.split("\t")
        kind, file, pattern = source.split(" ", 2)
        where = f"{table.name}:{number}"
        text = document_text(root / document)
        stated = re.search(figure, text)
        try:
            value = source_value(root, kind, file, pattern)
        except NotHere:
            elsewhere += 1
            continue
        except (LookupError, OSError) as error:
            faults.append(f"{where}: {document}: the source is gone: {error}")
            continue
        if later := later_record(root, file) if kind.startswith("record") else None:
            faults.append(f"{document}: quotes {file}, where {later} is a later record of that machine ({where})")
        if not stated:
            faults.append(f"{document}: no longer states {figure!r} ({where}); its source, {file}, gives {value}")
        elif not agrees(stated.group(1), value):
            faults.append(f"{document}: states {stated.group(1)} where {file} gives {value} ({where}: {figure!r})")
        checked += 1
    for fault in faults:
        print(fault)
    print(f"check_figures: {checked} figures, {len(faults)} disagree with their sources"
          + (f"; {elsewhere} versions of packages that are not here, not compared" if elsewhere else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
