# SPDX-License-Identifier: MIT
"""What a commit's release and build are named (scripts/release/name.sh) and the source tarball that
scripts/release/source_tarball.sh writes of it, whatever the clone they are made in: a shallow one gives the full clone's name or
refuses with the remedy, and no setting of git's, the builder's, the machine's or the clone's own, changes a
byte of the tarball."""
import io
import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest

# The name that scripts/test.sh worked out for its run's commit answers for that commit alone; these checks
# ask name.sh about clones of their own, which must work their names out themselves.
for _handed_down in ("MKBCRYPT_COMMIT_NAME", "MKBCRYPT_COMMIT_NAMED"):
    os.environ.pop(_handed_down, None)

ROOT = pathlib.Path(__file__).resolve().parents[2]
REMEDY = "git fetch --unshallow"
COMMITS_AFTER_THE_CUT = 3


def isolated(home: pathlib.Path, **environment) -> dict:
    """An environment whose git reads only what the test writes under `home`: .gitconfig and
    .config/git/attributes in place of the account's, system.gitconfig in place of the machine's."""
    home.mkdir(parents=True, exist_ok=True)
    (home / "system.gitconfig").touch()
    kept = {name: value for name, value in os.environ.items()
            if not name.startswith(("GIT_", "XDG_")) and name not in ("GZIP", "GNUPGHOME")}
    return {**kept, "HOME": str(home), "GIT_CONFIG_SYSTEM": str(home / "system.gitconfig"),
            "GNUPGHOME": str(home / ".gnupg"), **environment}


def git(folder: pathlib.Path, *arguments: str, environment: dict) -> str:
    return subprocess.run(["git", "-c", "user.name=Release Check", "-c", "user.email=check@example.org",
                           *arguments], cwd=folder, capture_output=True, text=True, check=True,
                          env=environment).stdout.strip()


def can_sign(environment: dict) -> bool:
    """Makes a signing key in the environment's GNUPGHOME, where gpg is installed."""
    if not shutil.which("gpg"):
        return False
    pathlib.Path(environment["GNUPGHOME"]).mkdir(mode=0o700)
    subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key", "Release Check "
                    "<check@example.org>", "ed25519", "sign"], capture_output=True, check=True, env=environment)
    return True


def changelog(unreleased: str, dated: str = "") -> str:
    return f"# Changes\n\n## Unreleased\n\n{unreleased}{dated}## 0.9.0 - 2025-06-01\n\n- The start.\n"


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> tuple:
    """A small project as version.sh and source_tarball.sh read one, in git: text files, a program, a symlink, the two
    scripts; 0.9.0 cut long ago, then 1.0.0 cut (a signed commit, where gpg is installed), then commits that
    leave Unreleased empty. Returns the repository, the commit that cut 1.0.0, the environment and whether
    it signed."""
    top = tmp_path_factory.mktemp("project")
    environment = isolated(top / "home")
    signed = can_sign(environment)
    repository = top / "repository"
    for name in ("release/source_tarball.sh", "lib/version.sh"):
        (repository / "scripts" / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / "scripts" / name, repository / "scripts" / name)
    (repository / "CMakeLists.txt").write_text('project(mkbcrypt VERSION 1.0.0 DESCRIPTION "x" LANGUAGES CXX)\n')
    (repository / "README.md").write_text("# A project\n\nLines that end in LF, lowercase.\n" * 200)
    (repository / "run.sh").write_text("#!/bin/sh\necho run\n")
    (repository / "run.sh").chmod(0o755)
    (repository / "README").symlink_to("README.md")
    (repository / "CHANGELOG.md").write_text(changelog(""))
    git(repository, "init", "--quiet", "--initial-branch=main", environment=environment)
    git(repository, "add", ".", environment=environment)
    dates = iter(range(1767225600, 1767225600 + 100 * 86400, 86400))  # a day apart, each commit its own time

    def commit(message: str, *options: str) -> None:
        date = f"@{next(dates)} +0000"
        git(repository, "commit", "--quiet", *options, "-am", message,
            environment=environment | {"GIT_AUTHOR_DATE": date, "GIT_COMMITTER_DATE": date})

    commit("0.9.0")
    (repository / "CHANGELOG.md").write_text(changelog("- A change.\n\n"))
    commit("A change")
    (repository / "CHANGELOG.md").write_text(changelog("", "## 1.0.0 - 2026-01-01\n\n- A change.\n\n"))
    commit("Cut 1.0.0", *(["--gpg-sign"] if signed else []))
    cut = git(repository, "rev-parse", "HEAD", environment=environment)
    git(repository, "branch", "at-the-cut", environment=environment)
    for number in range(COMMITS_AFTER_THE_CUT):
        (repository / "run.sh").write_text(f"#!/bin/sh\necho run {number}\n")
        commit(f"Later {number}")
    yield repository, cut, environment, signed
    if signed:  # gpg's agent, which signing started
        subprocess.run(["gpgconf", "--kill", "all"], check=False, env=environment)


def release_version(clone: pathlib.Path, environment: dict, *options: str) -> tuple:
    """(status, output, error) of this tree's release name in the clone, as CMake and the release ask it."""
    result = subprocess.run([ROOT / "scripts" / "release" / "name.sh", "name", *options], cwd=clone, capture_output=True,
                            text=True, timeout=60, check=False, env=environment)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def clone(project: tuple, folder: pathlib.Path, branch: str, depth: int = 0) -> pathlib.Path:
    repository, _, environment, _ = project
    git(folder.parent, "clone", "--quiet", f"--branch={branch}", *([f"--depth={depth}"] if depth else []),
        f"file://{repository}", str(folder), environment=environment)
    return folder


@pytest.mark.parametrize("branch, depth, answers", [
    # One commit alone cannot show that it dated the version: it holds the heading as if it added it, whether
    # it is the cut or any later commit, so both refuse.
    ("at-the-cut", 1, "refuses"),
    ("main", 1, "refuses"),
    # The cut, but not its parent: as above, the cut commit could have been given the heading by an older one.
    ("main", COMMITS_AFTER_THE_CUT + 1, "refuses"),
    # The cut and its parent: the heading was added inside the history held, and every commit since is held.
    ("at-the-cut", 2, "the same"),
    ("main", COMMITS_AFTER_THE_CUT + 2, "the same"),
])
def test_a_shallow_clone_names_its_commit_as_a_full_clone_does_or_refuses_with_the_remedy(project, branch, depth,
                                                                                          answers, tmp_path):
    _, cut, environment, _ = project
    full = clone(project, tmp_path / "full", branch)
    shallow = clone(project, tmp_path / "shallow", branch, depth)
    head = git(full, "rev-parse", "HEAD", environment=environment)
    # The full clone's names, which the shallow clone's must be: the cut's own version at the cut, and else a
    # snapshot counting the commits since the cut; the release refuses any commit but the cut.
    expected = {(): (0, "1.0.0", "") if head == cut else (3, "", f"1.0.0 was cut by commit {cut[:12]}, and "
                                                              "this is another"),
                ("--snapshot",): (0, "1.0.0" if head == cut else f"1.0.0.git{COMMITS_AFTER_THE_CUT}.{head[:12]}",
                                  "")}
    for options, answer in expected.items():
        assert release_version(full, environment, *options) == answer, options
        status, output, error = release_version(shallow, environment, *options)
        if answers == "the same":
            assert (status, output, error) == answer, options
        else:
            assert (status, output) == (1, "") and len(error.splitlines()) == 1 and REMEDY in error, \
                (options, status, output, error)


def test_configure_stops_in_a_shallow_clone_with_the_remedy(tmp_path):
    # A depth-1 clone of this project, with this tree's version library and command, as many CI systems clone it.
    if not (ROOT / ".git").exists():
        pytest.skip("a git clone of the project, to clone shallow")
    environment = isolated(tmp_path / "home")
    source = tmp_path / "source"
    git(tmp_path, "clone", "--quiet", "--depth=1", f"file://{ROOT}", str(source), environment=environment)
    for name in ("lib/version.sh", "release/name.sh"):
        (source / "scripts" / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / "scripts" / name, source / "scripts" / name)
    result = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build", "-DMKBCRYPT_TESTS=OFF"],
                            capture_output=True, text=True, timeout=300, check=False, env=environment)
    assert result.returncode != 0, result.stdout
    assert REMEDY in " ".join(result.stderr.split()), result.stderr
    assert not (tmp_path / "build" / "build-facts.txt").exists()  # configure stopped before it wrote its facts


def dist(clone_folder: pathlib.Path, environment: dict) -> subprocess.CompletedProcess:
    return subprocess.run([clone_folder / "scripts" / "release" / "source_tarball.sh", clone_folder.parent / "out"], cwd=clone_folder,
                          capture_output=True, text=True, timeout=60, check=False, env=environment)


@pytest.fixture(scope="module")
def plain_tarball(project, tmp_path_factory) -> tuple:
    """(name, bytes) of the tarball of the project's last commit, made under no setting at all."""
    folder = tmp_path_factory.mktemp("plain")
    result = dist(clone(project, folder / "clone", "main"), isolated(folder / "home"))
    assert result.returncode == 0, result.stderr
    tarball = pathlib.Path(result.stdout.strip())
    return tarball.name, tarball.read_bytes()


def test_the_tarball_holds_the_commits_files_as_committed(project, plain_tarball):
    repository, _, environment, _ = project
    name, data = plain_tarball
    head = git(repository, "rev-parse", "--short=12", "HEAD", environment=environment)
    version = f"1.0.0.git{COMMITS_AFTER_THE_CUT}.{head}"
    assert name == f"mkbcrypt-{version}.tar.gz"
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        members = {member.name.removeprefix(f"mkbcrypt-{version}/"): member for member in archive.getmembers()}
        for path in git(repository, "ls-files", environment=environment).splitlines():
            member = members[path]
            if member.issym():
                assert member.linkname == os.readlink(repository / path), path
                continue
            assert archive.extractfile(member).read() == (repository / path).read_bytes(), path
            # git archive's own modes (its umask 002), as every tarball before had them.
            assert member.mode == (0o775 if os.access(repository / path, os.X_OK) else 0o664), path
        assert archive.extractfile(members["VERSION"]).read() == f"{version}\n".encode()
        assert members["VERSION"].mode == 0o664


# Each row: git's global config (HOME/.gitconfig), files under HOME, git commands run in the clone (its own
# config, a replacement), the machine's config (GIT_CONFIG_SYSTEM), and the environment.
SETTINGS = {
    "core.autocrlf in the global config": {"global": "[core]\n\tautocrlf = true\n"},
    "tar.umask in the global config": {"global": "[tar]\n\tumask = 0077\n"},
    "a global attributes file: * text eol=crlf": {"files": {".config/git/attributes": "* text eol=crlf\n"}},
    "a filter that a global attributes file names": {
        "global": '[core]\n\tattributesFile = ~/attributes\n[filter "upper"]\n\tsmudge = tr a-z A-Z\n',
        "files": {"attributes": "*.md filter=upper\nrun.sh export-ignore\n"}},
    "the clone's own config": {"clone": ["config core.autocrlf true", "config tar.umask 0077",
                                          "config log.showSignature true"]},
    "a replacement of the last commit": {"clone": ["replace HEAD HEAD~1"]},
    "the machine's config": {"system": "[core]\n\tautocrlf = true\n"},
    "git settings in the environment": {"environment": {"GIT_CONFIG_COUNT": "2", "GIT_CONFIG_KEY_0": "tar.umask",
                                                        "GIT_CONFIG_VALUE_0": "0077",
                                                        "GIT_CONFIG_KEY_1": "core.autocrlf",
                                                        "GIT_CONFIG_VALUE_1": "true"}},
    "gzip's options in GZIP": {"environment": {"GZIP": "--rsyncable"}},
    "log.showSignature, and a signed cut": {"global": "[log]\n\tshowSignature = true\n", "signed": True},
}


@pytest.mark.parametrize("setting", SETTINGS)
def test_no_setting_changes_a_byte_of_the_tarball(project, plain_tarball, setting, tmp_path):
    row = SETTINGS[setting]
    if row.get("signed") and not project[3]:
        pytest.skip("gpg, to sign the commit that cuts the version")
    home = tmp_path / "home"
    # The project's keyring, whose agent the project's end stops, for gpg to check the signature with.
    environment = isolated(home, GNUPGHOME=project[2]["GNUPGHOME"], **row.get("environment", {}))
    (home / ".gitconfig").write_text(row.get("global", ""))
    (home / "system.gitconfig").write_text(row.get("system", ""))
    for name, text in row.get("files", {}).items():
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_text(text)
    folder = clone(project, tmp_path / "clone", "main")
    for command in row.get("clone", []):
        git(folder, *command.split(), environment=isolated(tmp_path / "plain"))
    result = dist(folder, environment)
    assert result.returncode == 0, result.stderr
    tarball = pathlib.Path(result.stdout.strip())
    assert (tarball.name, tarball.read_bytes()) == plain_tarball


def test_the_tarball_is_refused_where_the_clones_info_attributes_would_change_it(project, tmp_path):
    # No setting outranks $GIT_DIR/info/attributes, so rather than a tarball of other bytes, none.
    folder = clone(project, tmp_path / "clone", "main")
    (folder / ".git" / "info").mkdir(exist_ok=True)
    (folder / ".git" / "info" / "attributes").write_text("# line endings\n* text eol=crlf\n")
    result = dist(folder, isolated(tmp_path / "home"))
    assert result.returncode == 2 and len(result.stderr.splitlines()) == 1, result.stderr
    assert "info/attributes" in result.stderr
    assert not (tmp_path / "out").exists()
    (folder / ".git" / "info" / "attributes").write_text("# none\n\n")
    assert dist(folder, isolated(tmp_path / "home")).returncode == 0


@pytest.mark.parametrize("branch, global_config, in_the_clone", [
    pytest.param("at-the-cut", "[log]\n\tshowSignature = true\n", [], id="gpg's lines, as the commit is signed"),
    pytest.param("main", "", ["replace HEAD HEAD~1"], id="another commit's time, in its place"),
])
def test_the_release_is_dated_by_its_commit_whatever_the_settings(project, branch, global_config, in_the_clone,
                                                                  tmp_path):
    # scripts/release.sh dates every file so, unless SOURCE_DATE_EPOCH says otherwise.
    if global_config and not project[3]:
        pytest.skip("gpg, to sign the commit that cuts the version")
    folder = clone(project, tmp_path / "clone", branch)
    plain = isolated(tmp_path / "plain")
    expected = git(folder, "log", "-1", "--format=%ct", environment=plain)
    for command in in_the_clone:
        git(folder, *command.split(), environment=plain)
    environment = isolated(tmp_path / "home", GNUPGHOME=project[2]["GNUPGHOME"])
    (tmp_path / "home" / ".gitconfig").write_text(global_config)
    result = subprocess.run([ROOT / "scripts" / "release" / "name.sh", "commit-time"], cwd=folder, capture_output=True,
                            text=True, timeout=60, check=False, env=environment)
    assert (result.returncode, result.stdout) == (0, f"{expected}\n"), result.stderr
