# SPDX-License-Identifier: MIT
"""The recipes of the README and doc/, run as written: each block tagged
`recipe=NAME` is taken from the document itself and run by the shell its
block names (sh or bash) with the password in $pw and the built mkbcrypt
first on PATH, in a sandbox where it writes; what it produced goes to the
consumer that the recipe names, which must accept the password and refuse a
wrong one. A step that asks a person for something (the LDAP administrator's
password) gets it from the test on a terminal; the text stays what a user
types. Every recipe that makes a hash runs again with a mkbcrypt that fails,
and must then write and print nothing. Controls change one character of a
recipe and show that each check then fails."""
import json
import os
import pathlib
import re
import secrets
import shutil
import subprocess
import tempfile

import bcrypt
import pytest

import consumers
import containers
import environment
import recipes
import servers
from built import built_program, named_program
from recipes import Recipe

pytestmark = pytest.mark.interop

SOURCE = pathlib.Path(__file__).resolve().parents[2]
# Spaces, quotes, a dollar sign and the shell's operators: a recipe must pass it through untouched.
PASSWORD = "Tr0ub4dor&3 $HOME 'single' \"double\" ;|"
WRONG = PASSWORD[:-1] + "!"
HASH = r"\$2a\$10\$[./A-Za-z0-9]{53}"


RECIPES = recipes.of_documents(SOURCE)


@pytest.fixture(scope="module")
def path_with_mkbcrypt(tmp_path_factory) -> str:
    """PATH with a folder holding the built mkbcrypt first, as an installed one would be found."""
    folder = tmp_path_factory.mktemp("bin")
    (folder / "mkbcrypt").symlink_to(built_program())
    folder.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}"


# Where the recipes that run the container image keep podman's settings and images: a folder of the build.
CONTAINERS = (named_program() or pathlib.Path()).parent / "recipe-containers"


@pytest.fixture(scope="module", autouse=True)
def remove_what_the_containers_left():
    yield
    containers.remove(CONTAINERS)


def with_docker(path: str) -> str:
    """PATH with `docker` first: podman with the tests' own settings, as Debian's podman-docker makes it."""
    docker = CONTAINERS / "bin" / "docker"
    if not docker.exists():
        environment.skip_unless_containers_run(containers.podman_environment(CONTAINERS), built_program())
        docker.parent.mkdir(parents=True)
        settings = " ".join(f"{name}={value}" for name, value in containers.settings_of(CONTAINERS).items())
        docker.write_text(f'#!/bin/sh\nexec env {settings} podman "$@"\n')
        docker.chmod(0o755)
    return f"{docker.parent}:{path}"


# How a recipe reads the password, at a prompt, as the README's do.
PROMPT = "IFS= read -rs -p 'Password: ' pw"


def outcome(script: str, path: str, prefix: list = (), shell: str = "", **kwargs) -> subprocess.CompletedProcess:
    """Runs `script` with `shell` (by default the shell a recipe's block names, else sh), $pw set, and typed
    at its prompt if it has one, mkbcrypt on PATH."""
    kwargs.setdefault("env", {})
    if PROMPT in script:
        kwargs.setdefault("input", kwargs["env"].get("pw", PASSWORD) + "\n")
    shell = shell or getattr(script, "language", "sh")
    assert shell in ("sh", "bash"), f"a {shell} block is no shell's recipe"
    return subprocess.run([*prefix, shell, "-c", script], capture_output=True, text=True, timeout=300, check=False,
                          env={"PATH": path, "pw": PASSWORD, "LANG": "C.UTF-8", **kwargs.pop("env")}, **kwargs)


def run(script: str, path: str, prefix: list = (), shell: str = "", **kwargs) -> str:
    """Runs `script` as `outcome` does; returns what it wrote to standard output, after a status of 0."""
    result = outcome(script, path, prefix, shell, **kwargs)
    assert result.returncode == 0, f"{script}\n{result.stderr}"
    return result.stdout


def users_in(text: str, form: str) -> servers.Users:
    """The (user, hash) pairs of each line of `text` that matches `form` (a regular expression whose two
    groups are the user and the hash); a line of another form fails the check."""
    lines = text.splitlines()
    matches = [re.fullmatch(form, line) for line in lines]
    assert lines and all(matches), f"not of the form {form!r}: {text!r}"
    return [(match.group(1), match.group(2).encode()) for match in matches]


def over_http(server: str, users: servers.Users, config_text: str = "") -> tuple:
    """(accepts the password, accepts a wrong one) for alice, from the server doing basic authentication
    (with `config_text` as its configuration, if given)."""
    path = servers.HTTP_SERVERS[server].path
    with servers.http_server(server, users, config_text) as endpoint:
        return tuple(servers.basic_auth_status(endpoint, b"alice", p.encode(), path) == 200 for p in (PASSWORD, WRONG))


def written_file(recipe: str, path: str, target: str) -> str:
    """Runs a recipe that appends to the file `target` with an empty folder of its own mounted over the
    target's; returns what it wrote there."""
    folder = os.path.dirname(target)
    script = f"mount -t tmpfs tmpfs {folder} || exit 97\n{recipe}cat {target}"
    return run(script, path, environment.own_mount_namespace("to run a recipe that writes"), recipe.language)


def htpasswd_recipe(recipe: str, path: str) -> tuple:
    # lighttpd, as the recipe writes its file (Apache, nginx and Squid read the same lines).
    written = written_file(recipe, path, "/etc/lighttpd/htpasswd")
    return over_http("lighttpd", users_in(written, rf"(alice):({HASH})"))


def registry_recipe(recipe: str, path: str) -> tuple:
    written = written_file(recipe, path, "/etc/docker/registry/htpasswd")
    return over_http("Docker registry", users_in(written, rf"(alice):({HASH})"))


def haproxy_recipe(recipe: str, path: str) -> tuple:
    return over_http("HAProxy", users_in(run(recipe, path), rf"    user (alice) password ({HASH})"))


def caddy_recipe(recipe: str, path: str) -> tuple:
    return over_http("Caddy", users_in(run(recipe, path), rf"\t\t(alice) ({HASH})"))


def prometheus_recipe(recipe: str, path: str) -> tuple:
    # The README's web.yml with the recipe's line in it, checked by promtool and served by node_exporter.
    line = run(recipe, path)
    users = users_in(line, rf"  (alice): ({HASH})")
    web_config = RECIPES["prometheus-web"].replace("  alice: $2a$10$...\n", line)
    assert web_config != RECIPES["prometheus-web"]
    return over_http("node_exporter", users, web_config)


def syncthing_recipe(recipe: str, path: str) -> tuple:
    (_, hashed), = users_in(run(recipe, path), rf"        <password>()({HASH})</password>")
    with servers.syncthing("alice", hashed) as endpoint:
        return tuple(servers.syncthing_accepts(endpoint, b"alice", p.encode()) for p in (PASSWORD, WRONG))


def nats_recipe(recipe: str, path: str) -> tuple:
    # The recipe's line goes into the server's authorization block as it stands.
    line = run(recipe, path)
    users_in(line, rf'    \{{user: (alice), password: "({HASH})"\}}')
    with servers.nats_server(line) as endpoint:
        return tuple(servers.nats_connects(endpoint, "alice", p) for p in (PASSWORD, WRONG))


def compose_labels(folder: pathlib.Path) -> dict:
    """The labels of the one service in folder/docker-compose.yml, as Compose hands them on."""
    try:  # Compose 1, in Python: `config` writes the dollars doubled again, its loader gives them as they are
        from compose.config import config  # pylint: disable=import-outside-toplevel
        from compose.config.environment import Environment  # pylint: disable=import-outside-toplevel
    except ImportError:  # Compose 2, in Go: `config` writes them doubled again, and has no loader to call
        result = subprocess.run(["docker-compose", "--project-directory", folder, "config", "--format", "json"],
                                capture_output=True, text=True, timeout=120, check=False)
        # A single dollar would have been read as a variable, and named in a warning.
        assert result.returncode == 0 and "is not set" not in result.stderr, result.stderr
        labels = json.loads(result.stdout)["services"]["web"]["labels"]
        return {name: value.replace("$$", "$") for name, value in labels.items()}
    loaded = config.load(config.find(str(folder), ["docker-compose.yml"], Environment.from_env_file(str(folder))))
    return loaded.services[0]["labels"]


def compose_recipe(recipe: str, path: str, **kwargs) -> tuple:
    # Traefik is not packaged by Debian: Compose's own loader (Debian's docker-compose) reads the label as
    # `docker-compose up` would hand it on, undoing the doubled dollars, and the hash that comes out is
    # checked by python3-bcrypt, standard as Traefik's Go bcrypt is.
    line = run(recipe, path, **kwargs).rstrip("\n")
    label = RECIPES["compose-label"].replace("alice:$$2a$$10$$...", line)
    with tempfile.TemporaryDirectory() as folder:
        indented = "".join(f"    {row}\n" for row in label.splitlines())
        (pathlib.Path(folder) / "docker-compose.yml").write_text(f"services:\n  web:\n    image: traefik\n{indented}")
        labels = compose_labels(pathlib.Path(folder))
    users = labels["traefik.http.middlewares.auth.basicauth.users"]
    (_, hashed), = users_in(users, rf"(alice):({HASH})")
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def compiler_cache() -> dict:
    """The test command's compiler cache, where it runs with one (scripts/test.sh sets CCACHE_BASEDIR), for a
    recipe that compiles: the cache gives the compiler's own output, and a rerun in a new clone finds it."""
    if not os.environ.get("CCACHE_BASEDIR") or not shutil.which("ccache"):
        return {}
    # The run's own settings, and the cache's folder, which ccache finds from HOME where the recipe has none.
    folder = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True, check=True).stdout.strip()
    return {**{name: value for name, value in os.environ.items() if name.startswith("CCACHE_")},
            "CCACHE_DIR": folder, "CCACHE_BASEDIR": str(SOURCE), "CMAKE_CXX_COMPILER_LAUNCHER": "ccache"}


def arm64_recipe(recipe: str, path: str) -> tuple:
    # Built in the source tree, as written; the program runs under qemu-user.
    run(recipe, path, cwd=SOURCE, env=compiler_cache())
    program = SOURCE / "build" / "arm64" / "mkbcrypt"
    assert program.read_bytes()[18:20] == (183).to_bytes(2, "little"), "not a program for arm64 (EM_AARCH64)"
    qemu = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")
    hashed = subprocess.run([qemu, program, PASSWORD], capture_output=True, timeout=120, check=True).stdout
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def image_recipe(recipe: str, path: str) -> tuple:
    # Built from the source tree and run, as written; the hash is the last line.
    (_, hashed), = users_in(run(recipe, with_docker(path), cwd=SOURCE).splitlines()[-1], rf"()({HASH})")
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def built_image(path: str) -> str:
    """PATH with `docker` first, once the image `mkbcrypt` is built as the README builds it."""
    docker = with_docker(path)
    run(RECIPES["image"], docker, cwd=SOURCE)
    return docker


def compose_image_recipe(recipe: str, path: str) -> tuple:
    # The label as for the compose recipe.
    return compose_recipe(recipe, built_image(path))


def image_copy_recipe(recipe: str, path: str) -> tuple:
    # The program taken out of the image into a folder of the test's, then run there: a label as for the
    # compose recipe.
    with tempfile.TemporaryDirectory() as folder:
        return compose_recipe(recipe, built_image(path), cwd=folder)


def containerfile_copy_recipe(recipe: str, path: str) -> tuple:
    # The line in a Containerfile of a user's image (here one of nothing else), built and run.
    docker = built_image(path)
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "Containerfile").write_text(f"FROM scratch\n{recipe}USER 65534:65534\n")
        run(f"docker build --quiet -t mkbcrypt-copied {folder}", docker)
        (_, hashed), = users_in(run('docker run --rm mkbcrypt-copied /usr/local/bin/mkbcrypt "$pw"', docker),
                                rf"()({HASH})")
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def safe_use_recipe(recipe: str, path: str) -> tuple:
    # The password typed at the prompt; the file that the recipe appends to, in a folder of the test's,
    # served by lighttpd.
    with tempfile.TemporaryDirectory() as folder:
        run(recipe, path, cwd=folder, input=PASSWORD + "\n", env={"pw": ""})
        written = (pathlib.Path(folder) / "htpasswd").read_text()
    return over_http("lighttpd", users_in(written, rf"(alice):({HASH})"))


def verify_recipe(recipe: str, path: str) -> tuple:
    # Run in a folder whose htpasswd file holds alice's line, with a hash that the built mkbcrypt made.
    hashed = subprocess.run([built_program(), PASSWORD], capture_output=True, check=True).stdout.decode()
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "htpasswd").write_text(f"alice:{hashed}\n")
        return tuple(outcome(recipe, path, cwd=folder, env={"pw": p}).returncode == 0 for p in (PASSWORD, WRONG))


def psql_settings(server: dict) -> dict:
    """psql's usual connection settings (the PG variables) for the test's server, as a configured default."""
    return {"PGHOST": server["host"], "PGPORT": str(server["port"]), "PGUSER": server["user"],
            "PGPASSWORD": server["password"], "PGDATABASE": server["dbname"]}


def psql_recipe(recipe: str, path: str) -> tuple:
    # psql reaches the test's server through the PG variables, as it would a configured default.
    with servers.postgresql() as server:
        connection = psql_settings(server)
        run(recipe, path, env=connection)
        # A second row for one name fails, and the recipe says so.
        again = outcome(recipe, path, env=connection)
        assert again.returncode != 0 and "duplicate key" in again.stderr, again
        with tempfile.NamedTemporaryFile("w", suffix=".sql") as check:
            check.write(RECIPES["psql-check"])
            check.flush()
            # With -f, \prompt reads standard input instead of the terminal.
            answers = [run(f"psql -X -At -f {check.name}", path, env=connection, input=p + "\n").split()[-1]
                       for p in (PASSWORD, WRONG)]
    return tuple(answer == "t" for answer in answers)


def ldif_recipe(recipe: str, path: str) -> tuple:
    # The directory the recipe names, with alice in it; ldapmodify -W asks for the administrator's
    # password on the terminal, which script(1) gives it, and finds the server through LDAPURI.
    admin = secrets.token_urlsafe(16)
    suffix = "dc=example,dc=org"
    placeholder = [("alice", bcrypt.hashpw(secrets.token_hex(16).encode(), bcrypt.gensalt(4)))]
    with servers.slapd(placeholder, suffix=suffix, people="people", admin_password=admin) as address:
        run(f'script -qec "{recipe.language} -c \\"\\$RECIPE\\"" /dev/null', path, input=admin + "\n",
            env={"RECIPE": recipe, "LDAPURI": address, "pw": PASSWORD})
        dn = f"uid=alice,ou=people,{suffix}"
        return tuple(consumers.ldap_binds(address, dn, p.encode()) for p in (PASSWORD, WRONG))


def login_recipe(recipe: str, path: str) -> tuple:
    # As root, in the private copy of /etc that the PAM check uses, with alice added first.
    if lacking := consumers.what_pam_login_lacks():
        environment.skip_for_environment(lacking)
    with tempfile.TemporaryDirectory() as folder:
        script = f"""set -e
cp -a /etc {folder}/etc
mount --bind {folder}/etc /etc
useradd --no-create-home --no-user-group --shell /usr/sbin/nologin alice
set +e
{recipe}
for password in "$pw" "$wrong"; do
  printf '%s\\n' "$password" | pamtester login alice authenticate >/dev/null 2>&1 && echo accept || echo reject
done
"""
        said = run(script, path, environment.own_mount_namespace("for a private copy of /etc"), recipe.language,
                   env={"wrong": WRONG}).split()
    return tuple(answer == "accept" for answer in said)


CHECKS = {
    "htpasswd": htpasswd_recipe,
    "login": login_recipe,
    "psql": psql_recipe,
    "ldif": ldif_recipe,
    "haproxy": haproxy_recipe,
    "caddy": caddy_recipe,
    "registry": registry_recipe,
    "compose": compose_recipe,
    "prometheus": prometheus_recipe,
    "syncthing": syncthing_recipe,
    "nats": nats_recipe,
    "arm64": arm64_recipe,
    "image": image_recipe,
    "compose-image": compose_image_recipe,
    "image-copy": image_copy_recipe,
    "containerfile-copy": containerfile_copy_recipe,
    "safe-use": safe_use_recipe,
    "verify": verify_recipe,
}
# Each line of the system-login block is a recipe of its own.
CASES = [(name, Recipe(line + "\n", RECIPES[name].language)) for name in CHECKS if name == "login"
         for line in RECIPES[name].splitlines()] + \
        [(name, RECIPES[name]) for name in CHECKS if name != "login"]


def test_every_recipe_is_checked_and_run_by_a_shell_that_its_block_names():
    # psql-check, compose-label and prometheus-web are the parts of three recipes that their checks read;
    # the release checks run the routes (release-key, release-program, rpm-check, source-package-check,
    # apt-sources, image-policy) and packages, on the release; scripts/run/in_debian_root.sh runs build and
    # test-command, the README's two commands, in a new Debian root.
    assert set(RECIPES) == set(CHECKS) | {"psql-check", "compose-label", "prometheus-web", "release-key",
                                          "release-program", "rpm-check", "source-package-check", "image-policy",
                                          "apt-sources", "packages", "build", "test-command"}
    assert {name: RECIPES[name].language for name in CHECKS if RECIPES[name].language not in ("sh", "bash")} == \
        {"containerfile-copy": "dockerfile"}


@pytest.mark.parametrize("name, recipe", CASES, ids=[f"{name}: {recipe.splitlines()[0][:60]}" for name, recipe in CASES])
def test_recipe_as_written_gives_a_hash_its_consumer_accepts(path_with_mkbcrypt, name, recipe):
    assert CHECKS[name](recipe, path_with_mkbcrypt) == (True, False)


def test_the_readmes_sections_run_in_order_in_one_shell(path_with_mkbcrypt, tmp_path):
    # "Use it safely", "Verify a hash", then each of "Recipes", as a newcomer runs them one after another in
    # one bash shell, typing the password at each prompt; each ends with status 0 and does what it says.
    order = ["safe-use", "verify", "compose", "psql"]
    script = "".join(f'{RECIPES[name]}echo "{name}: status $?" >&2\n' for name in order)
    with servers.postgresql() as server:
        connection = psql_settings(server)
        result = outcome(script, path_with_mkbcrypt, shell="bash", cwd=tmp_path, env=connection,
                         input=(PASSWORD + "\n") * script.count(PROMPT))
        assert [line for line in result.stderr.splitlines() if ": status " in line] == \
            [f"{name}: status 0" for name in order], result.stderr
        (_, written), = users_in((tmp_path / "htpasswd").read_text(), rf"(alice):({HASH})")
        label, *said_by_psql = result.stdout.splitlines()
        assert said_by_psql[-1] == "INSERT 0 1", result.stdout
        (_, labelled), = users_in(label.replace("$$", "$"), rf"(alice):({HASH})")
        row = run("psql -X -At -c \"SELECT hash FROM users WHERE name = 'alice'\"", path_with_mkbcrypt,
                  env=connection).strip().encode()
    assert all(bcrypt.checkpw(PASSWORD.encode(), hashed) for hashed in (written, labelled, row))


def test_control_a_recipe_changed_by_one_character_fails_the_check(path_with_mkbcrypt):
    broken = RECIPES["htpasswd"].changed('"$hash"', '"$hsh"')
    with pytest.raises(AssertionError) as failure:
        assert htpasswd_recipe(broken, path_with_mkbcrypt) == (True, False)
    print(f"the control's failure: {str(failure.value).splitlines()[0]}")


# A mkbcrypt that fails as it does when the random source fails, and a docker whose container does: status
# 2 (125 for docker) and nothing on standard output.
FAILING = "#!/bin/sh\necho '{0}: failed' >&2\nexit {1}\n"
# The commands that write what a recipe hands them, each replaced by one that notes that it was called.
WRITERS = ("usermod", "chpasswd", "psql", "ldapmodify")
HASHING = [(name, recipe) for name, recipe in RECIPES.items() if "hash=$(" in recipe]


@pytest.fixture(scope="module")
def path_with_a_failing_mkbcrypt(tmp_path_factory) -> tuple:
    """PATH with the failing mkbcrypt and docker and the noting writers first; and the file of the notes."""
    folder = tmp_path_factory.mktemp("failing")
    notes = folder / "called"
    stand_ins = {"mkbcrypt": FAILING.format("mkbcrypt", 2), "docker": FAILING.format("docker", 125)}
    stand_ins.update({name: f"#!/bin/sh\necho {name} >>{notes}\n" for name in WRITERS})
    for name, text in stand_ins.items():
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
    folder.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}", notes


def what_a_failure_left(recipe: Recipe, failing: tuple, folder: pathlib.Path, password: str = None) -> dict:
    """Runs the recipe in `folder` with the failing mkbcrypt (or whatever mkbcrypt the PATH of `failing`
    finds first), each folder it appends to by name replaced by an empty one in a mount namespace of its
    own, with `password` in $pw and as the answer to a prompt, if given; returns what it printed, the files
    it left in `folder` and in those it names, the writers it called, and its status."""
    path, notes = failing
    answer = {} if password is None else {"env": {"pw": password}}
    notes.unlink(missing_ok=True)
    targets = re.findall(r">>? *(/[\w./-]+)", recipe)
    left = folder.parent / f"{folder.name}.left"
    mounts = "".join(f"mount -t tmpfs tmpfs {os.path.dirname(target)} || exit 97\n" for target in targets)
    checks = "".join(f"[ ! -e {target} ] || echo {target} >>{left}\n" for target in targets)
    prefix = environment.own_mount_namespace("to run a recipe that writes") if targets else []
    # The recipe's status, kept past the checks.
    result = outcome(f"{mounts}(\n{recipe})\nstatus=$?\n{checks}exit $status", path, prefix, recipe.language,
                     cwd=folder, input=f"{'pw' if password is None else password}\n", **answer)
    assert result.returncode != 97, result.stderr
    return {"printed": result.stdout, "files": sorted(p.name for p in folder.iterdir()),
            "written": left.read_text().split() if left.exists() else [],
            "called": notes.read_text().split() if notes.exists() else [], "failed": result.returncode != 0}


NOTHING = {"printed": "", "files": [], "written": [], "called": [], "failed": True}


@pytest.mark.parametrize("name, recipe", HASHING, ids=[name for name, _ in HASHING])
def test_with_a_failing_mkbcrypt_a_recipe_writes_and_prints_nothing(path_with_a_failing_mkbcrypt, name, recipe,
                                                                    tmp_path):
    (tmp_path / "work").mkdir()
    assert what_a_failure_left(recipe, path_with_a_failing_mkbcrypt, tmp_path / "work") == NOTHING


@pytest.fixture(scope="module")
def path_with_mkbcrypt_and_noting_writers(path_with_mkbcrypt, path_with_a_failing_mkbcrypt) -> tuple:
    """The failing fixture's PATH and notes, with the built mkbcrypt, which would hash the empty password,
    before its failing one."""
    path, notes = path_with_a_failing_mkbcrypt
    return f"{path_with_mkbcrypt.split(':', 1)[0]}:{path}", notes


@pytest.mark.parametrize("name, recipe", HASHING, ids=[name for name, _ in HASHING])
def test_given_an_empty_password_a_recipe_writes_and_prints_nothing_and_fails(path_with_mkbcrypt_and_noting_writers,
                                                                             name, recipe, tmp_path):
    (tmp_path / "work").mkdir()
    assert what_a_failure_left(recipe, path_with_mkbcrypt_and_noting_writers, tmp_path / "work",
                               password="") == NOTHING


def test_control_a_recipe_without_its_guard_hashes_the_empty_password(path_with_mkbcrypt_and_noting_writers,
                                                                      tmp_path):
    (tmp_path / "work").mkdir()
    unguarded = RECIPES["compose"].changed('"${pw:?empty password}"', '"$pw"')
    left = what_a_failure_left(unguarded, path_with_mkbcrypt_and_noting_writers, tmp_path / "work", password="")
    assert left["printed"].startswith("alice:$$2a$$10$$") and not left["failed"]


@pytest.mark.parametrize("name, old, new", [("htpasswd", "&&", ";"), ("psql", "&&", ";"),
                                            ("safe-use", "&&", ";")])
def test_control_a_recipe_that_goes_on_after_a_failure_fails_that_check(path_with_a_failing_mkbcrypt, name, old,
                                                                        new, tmp_path):
    (tmp_path / "work").mkdir()
    left = what_a_failure_left(RECIPES[name].changed(old, new), path_with_a_failing_mkbcrypt, tmp_path / "work")
    print(f"{name} with {new!r}: {left}")
    assert left != NOTHING


def test_the_manual_pages_examples_hash_check_and_refuse_an_empty_password(path_with_mkbcrypt, tmp_path):
    # As written, in sh (Debian's dash), in a folder of the test's: the password in $password, or typed
    # at the prompt on standard input.
    capture, prompt, check = recipes.of_manual_page(SOURCE)

    def sh(script: str, password: str, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(["sh", "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                              check=False, env={"PATH": path_with_mkbcrypt, "password": password}, **kwargs)

    assert sh(capture, "").returncode != 0
    refused = sh(prompt, "", input="\n")
    assert refused.returncode != 0 and not (tmp_path / "htpasswd").exists(), refused
    captured = sh(capture + 'printf %s "$hash"\n', PASSWORD)
    assert captured.returncode == 0 and bcrypt.checkpw(PASSWORD.encode(), captured.stdout.encode())
    assert sh(prompt, "", input=PASSWORD + "\n").returncode == 0
    assert [sh(check, password).returncode == 0 for password in (PASSWORD, WRONG)] == [True, False]
