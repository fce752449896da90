# SPDX-License-Identifier: MIT
"""The README's recipes, run as written: each block tagged `recipe=NAME` is
taken from README.md itself and run by bash with the
password in $pw and the built mkbcrypt first on PATH, in a sandbox where it
writes; what it produced goes to the consumer that the recipe names, which
must accept the password and refuse a wrong one. A step that asks a person
for something (the LDAP administrator's password) gets it from the test on a
terminal; the README's text stays what a user types. A control changes one
character of a recipe and shows that the check then fails."""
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
import servers

pytestmark = pytest.mark.interop

SOURCE = pathlib.Path(__file__).resolve().parents[2]
README = SOURCE / "README.md"
BLOCK = re.compile(r"^( *)```\w+ recipe=([\w-]+)\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)
# Spaces, quotes, a dollar sign and the shell's operators: a recipe must pass it through untouched.
PASSWORD = "Tr0ub4dor&3 $HOME 'single' \"double\" ;|"
WRONG = PASSWORD[:-1] + "!"
HASH = r"\$2a\$10\$[./A-Za-z0-9]{53}"


def readme_recipes(text: str) -> dict:
    """Each tagged block of the README, by name, with the list's indentation taken off."""
    found = {}
    for indent, name, body in BLOCK.findall(text):
        found[name] = "".join(line[len(indent):] + "\n" for line in body.splitlines())
    return found


RECIPES = readme_recipes(README.read_text())


@pytest.fixture(scope="module")
def path_with_mkbcrypt(tmp_path_factory) -> str:
    """PATH with a folder holding the built mkbcrypt first, as an installed one would be found."""
    program = os.environ.get("MKBCRYPT")
    assert program and os.access(program, os.X_OK), "set MKBCRYPT to the built mkbcrypt"
    folder = tmp_path_factory.mktemp("bin")
    (folder / "mkbcrypt").symlink_to(program)
    folder.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}"


# Where the recipes that run the container image keep podman's settings and images: a folder of the build.
CONTAINERS = pathlib.Path(os.environ.get("MKBCRYPT", "")).parent / "recipe-containers"


@pytest.fixture(scope="module", autouse=True)
def remove_what_the_containers_left():
    yield
    containers.remove(CONTAINERS)


def with_docker(path: str) -> str:
    """PATH with `docker` first: podman with the tests' own settings, as Debian's podman-docker makes it."""
    containers.skip_unless_containers_run()
    docker = CONTAINERS / "bin" / "docker"
    if not docker.exists():
        containers.podman_environment(CONTAINERS)
        docker.parent.mkdir(parents=True)
        settings = " ".join(f"{name}={value}" for name, value in containers.settings_of(CONTAINERS).items())
        docker.write_text(f'#!/bin/sh\nexec env {settings} podman "$@"\n')
        docker.chmod(0o755)
    return f"{docker.parent}:{path}"


def run(script: str, path: str, prefix: list = (), **kwargs) -> str:
    """Runs `script` with bash, $pw set, mkbcrypt on PATH; returns what it wrote to standard output."""
    kwargs.setdefault("env", {})
    result = subprocess.run([*prefix, "bash", "-c", script], capture_output=True, text=True, timeout=300,
                            check=False, env={"PATH": path, "pw": PASSWORD, "LANG": "C.UTF-8", **kwargs.pop("env")},
                            **kwargs)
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
    return run(script, path, environment.own_mount_namespace("to run a recipe that writes"))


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


def compose_recipe(recipe: str, path: str) -> tuple:
    # Traefik is not packaged by Debian: Compose's own loader (Debian's docker-compose) reads the label as
    # `docker-compose up` would hand it on, undoing the doubled dollars, and the hash that comes out is
    # checked by python3-bcrypt, standard as Traefik's Go bcrypt is.
    line = run(recipe, path).rstrip("\n")
    label = RECIPES["compose-label"].replace("alice:$$2a$$10$$...", line)
    with tempfile.TemporaryDirectory() as folder:
        indented = "".join(f"    {row}\n" for row in label.splitlines())
        (pathlib.Path(folder) / "docker-compose.yml").write_text(f"services:\n  web:\n    image: traefik\n{indented}")
        labels = compose_labels(pathlib.Path(folder))
    users = labels["traefik.http.middlewares.auth.basicauth.users"]
    (_, hashed), = users_in(users, rf"(alice):({HASH})")
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def arm64_recipe(recipe: str, path: str) -> tuple:
    # Built in the source tree, as written; the program runs under qemu-user.
    run(recipe, path, cwd=SOURCE)
    program = SOURCE / "build" / "arm64" / "mkbcrypt"
    assert program.read_bytes()[18:20] == (183).to_bytes(2, "little"), "not a program for arm64 (EM_AARCH64)"
    qemu = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")
    hashed = subprocess.run([qemu, program, PASSWORD], capture_output=True, timeout=120, check=True).stdout
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def image_recipe(recipe: str, path: str) -> tuple:
    # Built from the source tree and run, as written; the hash is the last line.
    (_, hashed), = users_in(run(recipe, with_docker(path), cwd=SOURCE).splitlines()[-1], rf"()({HASH})")
    return tuple(bcrypt.checkpw(p.encode(), hashed) for p in (PASSWORD, WRONG))


def compose_image_recipe(recipe: str, path: str) -> tuple:
    # The image that the recipe runs, built as the README builds it; the label as for the compose recipe.
    docker = with_docker(path)
    run(RECIPES["image"], docker, cwd=SOURCE)
    return compose_recipe(recipe, docker)


def psql_recipe(recipe: str, path: str) -> tuple:
    # psql reaches the test's server through the PG variables, as it would a configured default.
    with servers.postgresql() as server:
        connection = {"PGHOST": server["host"], "PGPORT": str(server["port"]), "PGUSER": server["user"],
                      "PGPASSWORD": server["password"], "PGDATABASE": server["dbname"]}
        run(recipe, path, env=connection)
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
        run('script -qec "bash -c \\"\\$RECIPE\\"" /dev/null', path, input=admin + "\n",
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
        said = run(script, path, environment.own_mount_namespace("for a private copy of /etc"),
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
}
# Each line of the system-login block is a recipe of its own.
CASES = [(name, line + "\n") for name in CHECKS if name == "login" for line in RECIPES[name].splitlines()] + \
        [(name, RECIPES[name]) for name in CHECKS if name != "login"]


def test_every_recipe_of_the_readme_is_checked():
    # psql-check, compose-label and prometheus-web are the parts of three recipes that their checks read.
    assert set(RECIPES) == set(CHECKS) | {"psql-check", "compose-label", "prometheus-web"}


@pytest.mark.parametrize("name, recipe", CASES, ids=[f"{name}: {recipe.splitlines()[0][:60]}" for name, recipe in CASES])
def test_recipe_as_written_gives_a_hash_its_consumer_accepts(path_with_mkbcrypt, name, recipe):
    assert CHECKS[name](recipe, path_with_mkbcrypt) == (True, False)


def test_control_a_recipe_changed_by_one_character_fails_the_check(path_with_mkbcrypt):
    broken = RECIPES["htpasswd"].replace('"$hash"', '"$hsh"')
    assert broken != RECIPES["htpasswd"]
    with pytest.raises(AssertionError) as failure:
        assert htpasswd_recipe(broken, path_with_mkbcrypt) == (True, False)
    print(f"the control's failure: {str(failure.value).splitlines()[0]}")
