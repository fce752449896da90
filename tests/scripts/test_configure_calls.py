# SPDX-License-Identifier: MIT
"""Every build of the tree is a preset of CMakePresets.json, or a row of the architectures' table
(cmake/toolchains/architectures.tsv: a preset and a toolchain): each configure that a script writes names its
preset and sets nothing of its own with -D. The release's own settings (its version, maintainer and addresses)
and the compiler cache reach it as arrays, which are no build's settings. Debian's build (packaging/debian/rules)
configures through debhelper, as Debian's tools run it."""
import json
import pathlib
import re
import shlex

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Where configure calls are written: the scripts, CI, the package's tests, the documents' recipes aside (the
# README's and CONTRIBUTING's recipes name presets, and tests/install runs them as they stand).
FOLDERS = ("scripts", ".ci", "packaging/debian/tests")
NOT_A_CONFIGURE = {"--build", "--install", "-E", "-P", "--version", "--help", "--list-presets"}


SEPARATORS = {"&&", "||", "|", ";", "(", "{", "then", "do", "else", "!"}
# Commands that run the command after them: those that take no argument of their own, and those that take one
# or two (timeout SECONDS, taskset -c CORES).
RUNNERS = {"exec", "time", "env", "nice"}
RUNNERS_WITH_ARGUMENTS = {"timeout": 1, "taskset": 2}


def at_a_command(before: list) -> bool:
    """Whether the word after `before` stands where a command does: first, after a separator, after
    variables set for it, or after a command that runs it (taskset -c CORES, timeout SECONDS, env)."""
    while before:
        if re.match(r"^\w+=", before[-1]):
            before = before[:-1]
        elif before[-1] in RUNNERS:
            before = before[:-1]
        elif runner := next((name for name, count in RUNNERS_WITH_ARGUMENTS.items()
                             if len(before) > count and before[-count - 1] == name), None):
            before = before[:-RUNNERS_WITH_ARGUMENTS[runner] - 1]
        else:
            break
    return not before or before[-1] in SEPARATORS


def configure_calls(text: str) -> list:
    """The arguments of each cmake configure in a shell text, a call a list: a `cmake` word in the place of a
    command (its next word an option or an expansion, as a package list's "cmake make" is not). A line
    continued with a backslash is read with the next."""
    calls = []
    for line in re.sub(r"\\\n", " ", text).splitlines():
        if line.lstrip().startswith("#"):
            continue
        try:
            words = shlex.split(line, comments=True)
        except ValueError:
            words = line.split()
        for index, word in enumerate(words[:-1]):
            following = words[index + 1]
            if word == "cmake" and at_a_command(words[:index]) and following.startswith(("-", "$")) \
                    and following not in NOT_A_CONFIGURE:
                call = []
                for argument in words[index + 1:]:
                    if argument in ("&&", "||", "|", ";") or argument.startswith((">", "2>")):
                        break
                    call.append(argument)
                calls.append(call)
    return calls


def unpresetted(call: list) -> str:
    """What is wrong with a configure call, or nothing."""
    if "--preset" not in call and not any(argument.startswith("--preset=") for argument in call):
        return "names no preset"
    settings = [argument for argument in call if re.match(r"-D\w", argument)]
    return f"sets {' '.join(settings)} itself" if settings else ""


def shell_files() -> list:
    return [path for folder in FOLDERS for path in sorted((ROOT / folder).rglob("*"))
            if path.is_file() and path.suffix in ("", ".sh") and path.read_bytes()[:2] == b"#!"]


def test_every_configure_of_the_scripts_names_its_preset_and_sets_nothing_itself():
    found = {path: configure_calls(path.read_text()) for path in shell_files()}
    assert sum(map(len, found.values())) >= 10, "found too few configure calls: the reader is broken"
    wrong = [f"{path.relative_to(ROOT)}: cmake {' '.join(call)}: {unpresetted(call)}"
             for path, calls in found.items() for call in calls if unpresetted(call)]
    assert wrong == []


def test_control_an_inline_configure_is_found():
    text = """packages=(cmake make g++)
find src cmake -name '*.h'
cmake --build build/x
cmake -S . -B build/x -DMKBCRYPT_TESTS=OFF >/dev/null
  cmake --preset release -B build/y -DMKBCRYPT_HARDENING=OFF && cmake --build build/y
cmake --preset bench >/dev/null
CCACHE_DISABLE=1 taskset -c 0,1 cmake -S . -B build/z
CXXFLAGS="$A $B" cmake --preset distribution \\
  -DMKBCRYPT_WERROR=OFF
timeout 60 env X=1 cmake -S . -B build/w
"""
    assert [unpresetted(call) for call in configure_calls(text)] == [
        "names no preset", "sets -DMKBCRYPT_HARDENING=OFF itself", "", "names no preset",
        "sets -DMKBCRYPT_WERROR=OFF itself", "names no preset"]


def preset_settings(presets: dict, name: str) -> dict:
    """A configure preset's cache settings, with those it inherits (the first parent's first, as CMake reads
    them)."""
    preset = next(each for each in presets["configurePresets"] if each["name"] == name)
    settings = {}
    parents = preset.get("inherits", [])
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        settings |= preset_settings(presets, parent)
    return settings | preset.get("cacheVariables", {})


def test_every_tested_preset_sets_its_tests_on_whatever_the_cache_holds():
    # A configure of the README's package route leaves MKBCRYPT_TESTS off in build/musl's cache; a preset
    # that sets it itself turns the tests on again, where one that leaves it to the default keeps the cache's.
    presets = json.loads((ROOT / "CMakePresets.json").read_text())
    tested = {each["configurePreset"] for each in presets["testPresets"]}
    assert {"musl", "ci", "debug"} <= tested
    assert {name: preset_settings(presets, name).get("MKBCRYPT_TESTS") for name in tested} == dict.fromkeys(tested,
                                                                                                          "ON")
