#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a statically linked mkbcrypt holds of others' code, found from its
link: the linker's map (-Wl,-Map) names each object file and archive member
that went in; dpkg names the Debian package that installed each, and that
package's source package and version. A cross toolchain's package is built
from another source (glibc's libc.a for arm64 comes in cross-toolchain-base):
its Built-Using field names the real one, the source of the same package
for the host (libc6-dev-arm64-cross, as libc6-dev, is glibc's).

Writes into FOLDER:
  components.json  each component: Debian source package and version, where
                   its source is, SPDX licence expression, the files linked
                   from it with their SHA-256, its copyright file
  NOTICES          mkbcrypt's licence, then each component's, with its
                   copyright file and the full licence texts it names
  copyright        the Debian package's copyright file: mkbcrypt's, with a
                   paragraph naming each component linked in
  built-using      the Debian package's Built-Using field
  licences         the program's licences as one SPDX expression: mkbcrypt's
                   own and each component's

Usage: scripts/release/linked_in.py MAP SOURCE_TREE FOLDER"""
import functools
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys

# Each source package whose code a link can take, and its licence (SPDX), from its Debian copyright file.
LICENCES = {"glibc": "LGPL-2.1-or-later", "musl": "MIT", "gcc": "GPL-3.0-or-later WITH GCC-exception-3.1"}
# The texts in /usr/share/common-licenses that those licences need besides their copyright files.
COMMON_LICENCES = {"LGPL-2.1-or-later": ["LGPL-2.1"], "GPL-3.0-or-later WITH GCC-exception-3.1": ["GPL-3"]}


OWN_LICENCE = "MIT"


def licence_expression(found: list) -> str:
    """mkbcrypt's licence and each component's, once each, as one SPDX expression."""
    terms = [OWN_LICENCE]
    for component in found:
        if component["licence"] not in terms:
            terms.append(component["licence"])
    return " AND ".join(f"({term})" if " WITH " in term and len(terms) > 1 else term for term in terms)


@functools.cache
def dpkg_query(package: str, fields: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f", fields, package], capture_output=True, text=True,
                          check=True).stdout


def linked_files(map_text: str) -> set:
    """The absolute paths of the object files and archives from which the link took code."""
    members = re.findall(r"^(/\S+\.a)\(", map_text, re.MULTILINE)
    objects = re.findall(r"^LOAD (/\S+\.o)$", map_text, re.MULTILINE)
    return {os.path.normpath(path) for path in members + objects}


def packages_of(paths: list) -> dict:
    """The package that installed each file, by the path that the link gave or, where dpkg knows the file by
    another (a merged /usr, say), by the path that it resolves to. One dpkg -S for all of them (and one more
    for the resolved paths): each call reads every package's file list."""
    def owners(names: list) -> dict:
        said = subprocess.run(["dpkg", "-S", *names], capture_output=True, text=True, check=False).stdout
        found = {}
        for line in said.splitlines():
            package, _, name = line.rpartition(": ")
            if package and not line.startswith("diversion by "):
                found[name] = package.split(",")[0].split(":")[0].strip()
        return found

    found = owners(paths)
    unknown = [path for path in paths if path not in found]
    resolved = {path: str(pathlib.Path(path).resolve()) for path in unknown}
    by_resolved = owners(sorted(set(resolved.values()))) if unknown else {}
    for path in unknown:
        if resolved[path] not in by_resolved:
            sys.exit(f"linked_in: no package installed {path}")
        found[path] = by_resolved[resolved[path]]
    return found


def source_of(package: str) -> tuple:
    """(source package, its version) whose code `package` holds."""
    source, version, built_using = dpkg_query(package, "${source:Package}\t${source:Version}\t${Built-Using}") \
        .split("\t")
    cross = re.fullmatch(r"(.+)-[a-z0-9]+-cross", package)
    if cross:  # the host's package of the same name says whose code it is
        host_source = dpkg_query(cross.group(1), "${source:Package}")
        entry = re.search(rf"(?:^|, ){re.escape(host_source)} \(= ([^)]+)\)", built_using)
        if not entry:
            sys.exit(f"linked_in: {package}'s Built-Using names no {host_source}: {built_using}")
        return host_source, entry.group(1)
    return source, version


def licence_of(source: str) -> str:
    name = re.sub(r"-[0-9]+$", "", source)  # each gcc-N is gcc
    if name not in LICENCES:
        sys.exit(f"linked_in: the link took code of {source}, whose licence this script does not know")
    return LICENCES[name]


def components(map_text: str) -> list:
    found = {}
    paths = sorted(linked_files(map_text))
    package_by_path = packages_of(paths)
    for path in paths:
        package = package_by_path[path]
        source, version = source_of(package)
        entry = found.setdefault((source, version), {
            "name": source, "version": version, "licence": licence_of(source), "packages": set(), "files": []})
        entry["packages"].add(package)
        entry["files"].append({"path": path, "sha256": hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()})
    listed = []
    for entry in found.values():
        package = sorted(entry["packages"])[0]
        cross = re.fullmatch(r"(.+)-[a-z0-9]+-cross", package)
        # A cross package's copyright file is its own build's; the host's package has the library's.
        copyright_file = pathlib.Path("/usr/share/doc") / (cross.group(1) if cross else package) / "copyright"
        entry.update(packages=sorted(entry["packages"]), copyright=str(copyright_file),
                     source=f"https://snapshot.debian.org/package/{entry['name']}/{entry['version']}/")
        listed.append(entry)
    return sorted(listed, key=lambda entry: entry["name"])


def notices(tree: pathlib.Path, found: list) -> str:
    rule = "=" * 78 + "\n"
    parts = ["mkbcrypt is linked statically: it holds code of the components below, each under its own\n"
             "licence, whose texts follow mkbcrypt's own.\n\n"]
    parts += [f"  {c['name']} {c['version']} ({c['licence']}), Debian source package; its source:\n"
              f"    {c['source']}\n    apt-get source {c['name']}={c['version']}\n" for c in found]
    parts += ["\n", rule, "mkbcrypt\n", rule, (tree / "LICENSE").read_text()]
    for c in found:
        parts += ["\n", rule, f"{c['name']} {c['version']}: {c['copyright']}\n", rule,
                  pathlib.Path(c["copyright"]).read_text()]
        for text in COMMON_LICENCES.get(c["licence"], []):
            parts += ["\n", rule, f"{text}: /usr/share/common-licenses/{text}\n", rule,
                      pathlib.Path(f"/usr/share/common-licenses/{text}").read_text()]
    return "".join(parts)


def debian_copyright(tree: pathlib.Path, found: list) -> str:
    own = (tree / "doc" / "copyright").read_text()
    header, rest = own.split("\n\n", 1)
    comment = ["Comment: usr/bin/mkbcrypt is linked statically and holds code of these Debian",
               " source packages (Built-Using), each under its own licence; their copyright files",
               " are in Debian, the GPL and LGPL texts in /usr/share/common-licenses:"]
    comment += [f" {c['name']} {c['version']}: {c['licence']}" for c in found]
    return f"{header}\n" + "\n".join(comment) + f"\n\n{rest}"


def main() -> None:
    map_file, tree, folder = (pathlib.Path(argument) for argument in sys.argv[1:4])
    found = components(map_file.read_text())
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "components.json").write_text(json.dumps(found, indent=2) + "\n")
    (folder / "NOTICES").write_text(notices(tree, found))
    (folder / "copyright").write_text(debian_copyright(tree, found))
    (folder / "licences").write_text(licence_expression(found) + "\n")
    (folder / "built-using").write_text(", ".join(f"{c['name']} (= {c['version']})" for c in found) + "\n")


if __name__ == "__main__":
    main()
