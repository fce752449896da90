# SPDX-License-Identifier: MIT
"""The table of architectures that mkbcrypt is cross-built for (cmake/toolchains/architectures.tsv), which
the toolchains and the shell scripts read too: its rows by Debian's name of each architecture."""
import pathlib

TABLE = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "toolchains" / "architectures.tsv"


def rows() -> dict:
    """{architecture: {column: value}} for every row of the table."""
    lines = [line for line in TABLE.read_text().splitlines() if line and not line.startswith("#")]
    columns = lines[0].split("\t")
    return {fields[0]: dict(zip(columns, fields)) for fields in (line.split("\t") for line in lines[1:])}


def field(arch: str, column: str) -> str:
    """One column of the architecture's row; a missing row or column is an error that names it."""
    row = rows().get(arch)
    if row is None or column not in row:
        raise KeyError(f"{TABLE} has no {column} for {arch}")
    return row[column]
