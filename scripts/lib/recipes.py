# SPDX-License-Identifier: MIT
"""The recipes of the README and doc/: each fenced block whose info string
carries `recipe=NAME` after its language (```sh recipe=htpasswd), which the
tests run as written, with the shell the block names.

    python3 scripts/lib/recipes.py NAME

prints the recipe NAME of this tree, for a script that runs one as the tests
read it (scripts/run/in_debian_root.sh: the README's build and test-command)."""
import pathlib
import re
import sys

BLOCK = re.compile(r"^( *)```(\w+) recipe=([\w-]+)\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)


class Recipe(str):
    """A recipe's text, which knows the language of its block: the shell that runs it (sh or bash), or
    what else it is (sql, yaml, dockerfile)."""

    def __new__(cls, text: str, language: str):
        recipe = super().__new__(cls, text)
        recipe.language = language
        return recipe

    def changed(self, old: str, new: str) -> "Recipe":
        """The recipe with one piece of its text changed, for a control."""
        assert old in self
        return Recipe(self.replace(old, new), self.language)


def of_documents(source: pathlib.Path) -> dict:
    """Each tagged block of the README and doc/*.md in the tree `source`, by name, with a list's indentation
    taken off. A name stands for one block."""
    found = {}
    for document in [source / "README.md", *sorted((source / "doc").glob("*.md"))]:
        for indent, language, name, body in BLOCK.findall(document.read_text()):
            assert name not in found, f"recipe={name} twice"
            found[name] = Recipe("".join(line[len(indent):] + "\n" for line in body.splitlines()), language)
    return found


def of_manual_page(source: pathlib.Path) -> list:
    """The examples of the manual page's EXAMPLES section, in order, as a user types them: each .EX block
    with the page's escapes for a dash, a quote and a backslash undone."""
    page = (source / "doc" / "mkbcrypt.1.in").read_text()
    examples = page[page.index(".SH EXAMPLES"):].split("\n.SH ")[0]
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", examples, re.MULTILINE | re.DOTALL)
    return [block.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\") for block in blocks]


def main(arguments: list) -> int:
    if len(arguments) != 1:
        print("usage: recipes.py NAME", file=sys.stderr)
        return 2
    found = of_documents(pathlib.Path(__file__).resolve().parents[2])
    if arguments[0] not in found:
        print(f"recipes.py: no recipe={arguments[0]} in the README or doc/ (there are {', '.join(sorted(found))})",
              file=sys.stderr)
        return 1
    sys.stdout.write(found[arguments[0]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
