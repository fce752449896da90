# SPDX-License-Identifier: MIT
"""The command line shared by the generators of checked-in files.

    GENERATOR OUTPUT        write the file
    GENERATOR --check FILE  exit 1 unless FILE is exactly what the generator writes
"""
import sys
from typing import Callable


def main(render: Callable[[], str], source: str) -> int:
    """Runs a generator whose whole output is `render()`; `source` names what the content comes from."""
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="ascii") as existing:
            if existing.read() != render():
                print(f"{sys.argv[2]} differs from what {source} gives", file=sys.stderr)
                return 1
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write(render())
    return 0
