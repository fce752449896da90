#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks every relative link in the project's Markdown files: the file it
names exists, and the anchor after '#', if any, is a heading of that file as
GitHub names it. Links to other sites are left alone. Prints each dead link
with its file and line, and exits 1 if there is any.

Usage: scripts/check/links.py [FILE.md...]   (default: README.md, CONTRIBUTING.md and doc/*.md)"""
import functools
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```")


def prose_lines(text: str):
    """(line number, line) of the text outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            yield number, line


def anchor(heading: str) -> str:
    """GitHub's anchor for a heading: lower case, code and emphasis marks, links and punctuation other than
    hyphens dropped, spaces made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)  # a page is read once, however many links lead to it
def anchors(path: pathlib.Path) -> set:
    found, seen = set(), {}
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        if heading := re.match(r"^#{1,6}\s+(.+?)\s*#*\s*$", line):
            name = anchor(heading.group(1))
            count = seen.get(name, 0)
            seen[name] = count + 1
            found.add(name if count == 0 else f"{name}-{count}")  # GitHub numbers repeated headings
    return found


def dead_links(path: pathlib.Path) -> list:
    dead = []
    for number, line in prose_lines(path.read_text(encoding="utf-8")):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto: and the like
                continue
            file_part, _, fragment = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path
            where = f"{path.relative_to(ROOT)}:{number}: {target}"
            if not linked.exists():
                dead.append(f"{where}: no such file")
            elif fragment and (linked.suffix != ".md" or fragment not in anchors(linked)):
                dead.append(f"{where}: no heading #{fragment} in {linked.relative_to(ROOT)}")
    return dead


def main() -> int:
    files = [pathlib.Path(name).resolve() for name in sys.argv[1:]] or \
        [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "doc").glob("*.md"))]
    dead = [line for path in files for line in dead_links(path)]
    if dead:
        print(*dead, sep="\n")
        return 1
    print(f"{len(files)} files, every relative link leads somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
