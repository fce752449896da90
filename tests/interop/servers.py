# SPDX-License-Identifier: MIT
"""The servers that check passwords against stored hashes, each started for one
batch of checks on a loopback address of its own, in a folder of its own, and
stopped afterwards, whatever happens in between: web servers, a proxy, a
container registry, a metrics exporter and a file synchroniser's GUI doing
HTTP basic authentication, an LDAP directory, a PostgreSQL database and a
NATS message server.

Where a server listens: every address of 127.0.0.0/8 is this machine's own,
so each server gets one drawn at random, and a port that is free there. Two
servers started at once, by this run or by another test run on the machine,
so never meet on one address. Should the port be taken all the same before
the server binds it, the server gives up and is started again elsewhere; and
a server counts as started only once the socket that answers is its own, so
that another program's cannot pass for it."""
import base64
import contextlib
import dataclasses
import http.client
import json
import os
import pathlib
import pwd
import secrets
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree
from typing import Callable, List, NamedTuple, Optional, Tuple

import environment

APACHE_MODULES = pathlib.Path("/usr/lib/apache2/modules")
# The server of Debian's postgresql package, whichever version the release has.
POSTGRES_BIN = max(pathlib.Path("/usr/lib/postgresql").glob("*/bin/postgres"),
                   key=lambda path: int(path.parts[-3]), default=pathlib.Path("/usr/lib/postgresql/bin/postgres")).parent
# Run by root, each server drops to its own account as it would when installed;
# run by any other user, it runs as that user.
AS_ROOT = environment.is_root()
Users = List[Tuple[str, bytes]]  # (user name, hash)


class Endpoint(NamedTuple):
    """Where a server listens."""
    host: str
    port: int

    def __str__(self) -> str:
        return f"{self.host}:{self.port}"


class SetupFailed(Exception):
    """A consumer could not be set up; the message says why, in one line."""


def one_line(output: str, pick: str = "") -> str:
    """The line of a program's output that says why it failed: the first that contains `pick`, else the last."""
    lines = [line.strip() for line in output.splitlines() if line.strip()] or ["no message"]
    return next((line for line in lines if pick and pick in line), lines[-1])


def loopback_endpoint() -> Endpoint:
    """An address of 127.0.0.0/8 drawn at random (but 127.0.0.1, where other programs listen), and a port
    that is free there now."""
    while (host := f"127.{secrets.randbelow(256)}.{secrets.randbelow(256)}.{1 + secrets.randbelow(254)}") == \
            "127.0.0.1":
        pass
    with socket.socket() as probe:
        probe.bind((host, 0))
        return Endpoint(host, probe.getsockname()[1])


@contextlib.contextmanager
def own_folder(name: str):
    """A new folder under /tmp that others may enter (pytest's temporary folders are root's alone),
    removed on leaving."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"mkbcrypt-{name}-", dir="/tmp"))
    try:
        folder.chmod(0o755)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def as_user(name: str) -> dict:
    """subprocess arguments that run a program as the user `name` (when root), with that user's group alone."""
    return {"user": name, "group": pwd.getpwnam(name).pw_gid, "extra_groups": []} if AS_ROOT else {}


def give_to(folder: pathlib.Path, owner: str) -> None:
    """Makes `owner` the owner of the folder and what it holds, when root; other users own theirs already."""
    if not AS_ROOT:
        return
    account = pwd.getpwnam(owner)
    for path in [folder, *folder.rglob("*")]:
        os.chown(path, account.pw_uid, account.pw_gid)


def answers(endpoint: Endpoint) -> bool:
    with contextlib.suppress(OSError), socket.create_connection(endpoint, timeout=1):
        return True
    return False


def process_states() -> dict:
    """Each process's parent and state (R, S, Z for one that has ended but is not yet waited for, ...)."""
    states = {}
    # Listed by name, and each read on its own: a glob of /proc/*/stat stats each path, and a process that
    # ends in between fails that stat with ESRCH, which glob does not pass over.
    for name in os.listdir("/proc"):
        if name.isdigit():
            with contextlib.suppress(OSError):  # ended since it was listed
                fields = pathlib.Path("/proc", name, "stat").read_text().rsplit(")", 1)[1].split()
                states[int(name)] = (int(fields[1]), fields[0])
    return states


def listens(process: subprocess.Popen, endpoint: Endpoint) -> Optional[bool]:
    """Whether `process` or one it started (Syncthing serves from a child, for one) holds the socket that
    listens at `endpoint`; None where this account may not see their descriptors (root without
    CAP_SYS_PTRACE, and a server run as another user)."""
    address = f"{struct.unpack('=I', socket.inet_aton(endpoint.host))[0]:08X}:{endpoint.port:04X}"
    rows = [line.split() for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]]
    listening = {f"socket:[{row[9]}]" for row in rows if row[1] == address and row[3] == "0A"}  # 0A: LISTEN
    states = process_states()
    tree = [process.pid]
    for pid in tree:
        tree.extend(child for child, (parent, _) in states.items() if parent == pid)
    held = set()
    for pid in tree:
        if states.get(pid, (0, "Z"))[1] in "ZX":  # ended: it holds nothing, and may show nothing
            continue
        try:
            for descriptor in pathlib.Path(f"/proc/{pid}/fd").iterdir():
                with contextlib.suppress(FileNotFoundError):  # closed since it was listed
                    held.add(os.readlink(descriptor))
        except FileNotFoundError:  # ended since
            continue
        except PermissionError:
            if process_states().get(pid, (0, "Z"))[1] in "ZX":
                continue
            return None
    return bool(listening & held)


# How often a server that gives up before it is ready is started again, each time on another endpoint, and
# how long one start may take on a busy machine.
STARTS = 3
START_SECONDS = 60


@contextlib.contextmanager
def serving(name: str, start: Callable[[Endpoint], list], folder: pathlib.Path, log: Optional[pathlib.Path] = None,
            user: Optional[str] = None, ready: Callable[[Endpoint], bool] = answers):
    """Runs the command that start(endpoint) gives for a loopback endpoint of its own (as `user`, if given)
    until it is ready there, by default until it answers, and holds the socket that listens there; yields
    the endpoint, and stops the server on leaving. One that ends before it is ready (its port was taken
    after all) is started again on another endpoint. What it prints goes to a file in `folder`; if it does
    not start, or a request to it breaks off, the last line of that or of its own `log` is in the cause."""
    output = folder / f"{name}.output"

    def last_line() -> str:
        return one_line("\n".join(path.read_text(errors="replace") for path in (output, log) if path and path.exists()))

    for attempt in range(1, STARTS + 1):
        endpoint = loopback_endpoint()
        command = start(endpoint)
        with open(output, "wb") as sink:
            # A session of its own: a hangup of the tests' session (autopkgtest's, as its test ends) reaches no
            # server, and Syncthing takes SIGHUP as a request to restart, closing its port meanwhile.
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
                                       start_new_session=True, **(as_user(user) if user else {}))
        try:
            deadline = time.monotonic() + START_SECONDS
            while not (started := ready(endpoint) and listens(process, endpoint) is not False) and \
                    process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if started:
                try:
                    yield endpoint
                except (OSError, http.client.HTTPException) as failure:
                    # A request that the server broke off: its own last words say why.
                    raise SetupFailed(f"{name} on {endpoint}: {type(failure).__name__}: {failure}; "
                                      f"it said last: {last_line()}") from failure
                return
            if process.poll() is None or attempt == STARTS:
                raise SetupFailed(f"{name} did not start on {endpoint}: {last_line()}")
        finally:
            stop(process)


def stop(process: subprocess.Popen) -> None:
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def htpasswd(users: Users) -> str:
    return "".join(f"{user}:{hashed.decode('ascii')}\n" for user, hashed in users)


def apache_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    modules = ["mpm_event", "authn_core", "authn_file", "auth_basic", "authz_core", "authz_user"]
    loads = "\n".join(f"LoadModule {name}_module {APACHE_MODULES}/mod_{name}.so" for name in modules)
    return f"""{loads}
ServerName {endpoint.host}
ServerRoot {folder}
Listen {endpoint}
{"User www-data" if AS_ROOT else ""}
{"Group www-data" if AS_ROOT else ""}
PidFile {folder}/httpd.pid
DefaultRuntimeDir {folder}
Mutex file:{folder} default
ErrorLog {folder}/error.log
DocumentRoot {folder}/www
<Location />
    AuthType Basic
    AuthName "mkbcrypt"
    AuthBasicProvider file
    AuthUserFile {folder}/htpasswd
    Require valid-user
</Location>
"""


def nginx_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    temp_paths = "\n".join(f"    {kind}_temp_path {folder}/{kind};" for kind in
                           ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""daemon off;
{"user www-data;" if AS_ROOT else ""}
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{}}
http {{
    access_log off;
{temp_paths}
    server {{
        listen {endpoint};
        root {folder}/www;
        location / {{
            auth_basic "mkbcrypt";
            auth_basic_user_file {folder}/htpasswd;
        }}
    }}
}}
"""


def lighttpd_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    return f"""server.modules = ("mod_auth", "mod_authn_file")
server.bind = "{endpoint.host}"
server.port = {endpoint.port}
{'server.username = "www-data"' if AS_ROOT else ""}
{'server.groupname = "www-data"' if AS_ROOT else ""}
server.document-root = "{folder}/www"
server.errorlog = "{folder}/error.log"
server.pid-file = "{folder}/lighttpd.pid"
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "{folder}/htpasswd"
auth.require = ("/" => ("method" => "basic", "realm" => "mkbcrypt", "require" => "valid-user"))
"""


def haproxy_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    # The hash goes in as it is: HAProxy expands variables only inside double quotes.
    user_lines = "\n".join(f"    user {user} password {hashed.decode('ascii')}" for user, hashed in users)
    return f"""global
    log stderr format raw local0 err
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
userlist mkbcrypt
{user_lines}
frontend web
    bind {endpoint}
    http-request auth realm mkbcrypt unless {{ http_auth(mkbcrypt) }}
    http-request return status 200 content-type text/plain string authenticated
"""


def caddy_basic_auth() -> str:
    """Caddy's name for its basic authentication: basicauth in Caddy 2.6; basic_auth from 2.8 on, where the
    old name still works but is deprecated."""
    version = subprocess.run(["/usr/bin/caddy", "version"], capture_output=True, text=True, check=False).stdout
    major, minor = (int(part) for part in version.lstrip("v").split(".")[:2])
    return "basic_auth" if (major, minor) >= (2, 8) else "basicauth"


def caddy_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    # The hash as mkbcrypt writes it. The site's address only matches requests: bind is where Caddy listens.
    user_lines = "\n".join(f"\t\t{user} {hashed.decode('ascii')}" for user, hashed in users)
    return f"""{{
\tadmin off
\tauto_https off
\tstorage file_system {folder}/storage
}}
http://{endpoint} {{
\tbind {endpoint.host}
\t{caddy_basic_auth()} {{
{user_lines}
\t}}
\trespond "authenticated" 200
}}
"""


def registry_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    return f"""version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: {folder}/data
http:
  addr: {endpoint}
auth:
  htpasswd:
    realm: mkbcrypt
    path: {folder}/htpasswd
"""


def prometheus_web_config(folder: pathlib.Path, endpoint: Endpoint, users: Users) -> str:
    """The web configuration of Prometheus and its exporters (--web.config.file), the hash as mkbcrypt writes it."""
    return "basic_auth_users:\n" + "".join(f"  {user}: {hashed.decode('ascii')}\n" for user, hashed in users)


@dataclasses.dataclass(frozen=True)
class HttpServer:
    config_name: str
    make_config: Callable[[pathlib.Path, Endpoint, Users], str]  # (folder, endpoint, users) -> configuration text
    # (configuration file, endpoint) -> command that serves in the foreground
    command: Callable[[pathlib.Path, Endpoint], list]
    path: str = "/index.html"  # what the client asks for
    # The account it runs as when root, for a server that does not drop privileges itself.
    run_as: Optional[str] = None
    # A command that checks the configuration file first, as its own tool does, or None.
    check: Optional[Callable[[pathlib.Path], list]] = None


HTTP_SERVERS = {
    "Apache httpd": HttpServer("httpd.conf", apache_config,
                               lambda config, endpoint: ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]),
    "nginx": HttpServer("nginx.conf", nginx_config,
                        lambda config, endpoint: ["/usr/sbin/nginx", "-p", config.parent,
                                              "-e", config.parent / "error.log", "-c", config]),
    "lighttpd": HttpServer("lighttpd.conf", lighttpd_config,
                           lambda config, endpoint: ["/usr/sbin/lighttpd", "-D", "-f", config]),
    "HAProxy": HttpServer("haproxy.cfg", haproxy_config,
                          lambda config, endpoint: ["/usr/sbin/haproxy", "-db", "-f", config]),
    # HOME and the XDG folders point into its own folder, where it keeps what it would keep in a user's.
    "Caddy": HttpServer("Caddyfile", caddy_config,
                        lambda config, endpoint: ["env", f"HOME={config.parent}", f"XDG_DATA_HOME={config.parent}",
                                              f"XDG_CONFIG_HOME={config.parent}", "/usr/bin/caddy", "run",
                                              "--config", config, "--adapter", "caddyfile"], run_as="www-data"),
    "Docker registry": HttpServer("config.yml", registry_config,
                                  lambda config, endpoint: ["/usr/bin/docker-registry", "serve", config],
                                  path="/v2/", run_as="www-data"),
    # node_exporter stands for Prometheus and every exporter built on the same toolkit; promtool checks the
    # file first. Its collectors are off: the page is served all the same.
    "node_exporter": HttpServer("web.yml", prometheus_web_config,
                                lambda config, endpoint: ["/usr/bin/prometheus-node-exporter",
                                                      "--collector.disable-defaults",
                                                      f"--web.listen-address={endpoint}",
                                                      f"--web.config.file={config}"],
                                path="/metrics", run_as="www-data",
                                check=lambda config: ["promtool", "check", "web-config", config]),
}


@contextlib.contextmanager
def http_server(name: str, users: Users, config_text: str = ""):
    """Starts the web server `name` with basic authentication for `users` (an htpasswd file beside its
    configuration, or in it), or with `config_text` as its configuration; yields its endpoint."""
    server = HTTP_SERVERS[name]
    # Workers run as www-data, so the folder is theirs.
    with own_folder(name.split()[0].lower()) as folder:
        (folder / "www").mkdir()
        (folder / "www" / "index.html").write_text("authenticated\n")
        (folder / "htpasswd").write_text(htpasswd(users))
        config = folder / server.config_name

        def start(endpoint: Endpoint) -> list:
            config.write_text(config_text or server.make_config(folder, endpoint, users))
            give_to(folder, "www-data")
            if server.check:
                checker = server.check(config)
                checked = subprocess.run(checker, capture_output=True, text=True, timeout=60, check=False)
                if checked.returncode != 0:
                    raise SetupFailed(f"{checker[0]} refused the configuration: "
                                      f"{one_line(checked.stdout + checked.stderr)}")
            return server.command(config, endpoint)

        with serving(name, start, folder, log=folder / "error.log", user=server.run_as) as endpoint:
            yield endpoint


# How often a request that a server closes or refuses without an answer is made again: no answer is no
# verdict, and a server that has just started may drop a connection, or its port, while it settles (Syncthing
# on a busy machine).
UNANSWERED_TRIES = 3


def basic_auth_status(endpoint: Endpoint, user: bytes, password: bytes, path: str = "/index.html") -> int:
    """The HTTP status of a GET of `path` with basic authentication as `user` and `password` (raw bytes)."""
    credentials = base64.b64encode(user + b":" + password).decode("ascii")
    for attempt in range(1, UNANSWERED_TRIES + 1):
        connection = http.client.HTTPConnection(*endpoint, timeout=30)
        try:
            connection.request("GET", path, headers={"Authorization": f"Basic {credentials}"})
            response = connection.getresponse()
            response.read()
            return response.status
        except (ConnectionResetError, ConnectionRefusedError):  # RemoteDisconnected among them; one settling
            if attempt == UNANSWERED_TRIES:
                raise
            time.sleep(0.5)
        finally:
            connection.close()


LDAP_SUFFIX = "dc=mkbcrypt,dc=test"


@contextlib.contextmanager
def slapd(users: Users, suffix: str = LDAP_SUFFIX, people: str = "", admin_password: str = ""):
    """An OpenLDAP directory under `suffix` whose entries uid=USER (in the organisational unit `people`, if
    given) carry userPassword: {CRYPT}HASH, loaded with slapadd before it starts; with an `admin_password`,
    cn=admin under the suffix may change them. Yields its ldap:// address."""
    container = f"ou={people},{suffix}" if people else suffix
    with own_folder("slapd") as folder:
        (folder / "db").mkdir()
        config = folder / "slapd.conf"
        config.write_text(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {folder}/slapd.pid
database mdb
suffix "{suffix}"
directory {folder}/db
maxsize 16777216
""" + (f'rootdn "cn=admin,{suffix}"\nrootpw "{admin_password}"\n' if admin_password else ""))
        top = suffix.split(",")[0].split("=")[1]
        entries = [f"dn: {suffix}\nobjectClass: dcObject\nobjectClass: organization\no: {top}\ndc: {top}\n"]
        if people:
            entries += [f"dn: {container}\nobjectClass: organizationalUnit\nou: {people}\n"]
        entries += [f"dn: uid={user},{container}\nobjectClass: inetOrgPerson\nuid: {user}\ncn: {user}\nsn: {user}\n"
                    f"userPassword: {{CRYPT}}{hashed.decode('ascii')}\n" for user, hashed in users]
        (folder / "entries.ldif").write_text("\n".join(entries))
        loaded = subprocess.run(["/usr/sbin/slapadd", "-f", config, "-l", folder / "entries.ldif"],
                                capture_output=True, text=True, check=False)
        if loaded.returncode != 0:
            raise SetupFailed(f"slapadd failed: {one_line(loaded.stderr)}")
        with serving("slapd", lambda endpoint: ["/usr/sbin/slapd", "-d", "0", "-f", config, "-h", ldap_url(endpoint)],
                     folder) as endpoint:
            yield ldap_url(endpoint)


def ldap_url(endpoint: Endpoint) -> str:
    return f"ldap://{endpoint}/"


@contextlib.contextmanager
def postgresql():
    """A PostgreSQL server of its own, run as the postgres user (when root) from a new data folder, with its socket
    in that folder, on a loopback endpoint of its own, reached with a password made for this run; the database
    encoding SQL_ASCII takes every byte as it is. Yields the connection parameters."""
    with own_folder("postgresql") as folder:
        password = secrets.token_urlsafe(24)
        (folder / "password").write_text(password)
        (folder / "password").chmod(0o600)
        give_to(folder, "postgres")
        created = subprocess.run([POSTGRES_BIN / "initdb", "-D", folder / "data", "-E", "SQL_ASCII", "--locale=C",
                                  "-U", "mkbcrypt", "--auth=scram-sha-256", f"--pwfile={folder / 'password'}"],
                                 capture_output=True, text=True, check=False, **as_user("postgres"))
        if created.returncode != 0:
            raise SetupFailed(f"initdb failed: {one_line(created.stderr)}")
        def postgres(endpoint: Endpoint) -> list:
            return [POSTGRES_BIN / "postgres", "-D", folder / "data", "-p", str(endpoint.port),
                    "-c", f"listen_addresses={endpoint.host}", "-c", f"unix_socket_directories={folder}"]

        def accepting(endpoint: Endpoint) -> bool:  # it listens before it takes connections
            return subprocess.run([POSTGRES_BIN / "pg_isready", "-q", "-h", endpoint.host, "-p", str(endpoint.port)],
                                  check=False).returncode == 0

        with serving("PostgreSQL", postgres, folder, user="postgres", ready=accepting) as endpoint:
            yield {"host": endpoint.host, "port": endpoint.port, "user": "mkbcrypt", "password": password,
                   "dbname": "postgres"}


# Syncthing's options that keep it to this machine: no discovery, relays, NAT traversal, usage or crash
# reports, upgrades or browser, and its sync protocol on loopback only.
SYNCTHING_PRIVATE = {"listenAddress": "tcp://127.0.0.1:0", "globalAnnounceEnabled": "false",
                     "localAnnounceEnabled": "false", "relaysEnabled": "false", "natEnabled": "false",
                     "urAccepted": "-1", "crashReportingEnabled": "false", "autoUpgradeIntervalH": "0",
                     "startBrowser": "false"}


@contextlib.contextmanager
def syncthing(user: str, hashed: bytes):
    """Syncthing with its GUI on a loopback endpoint of its own, its user `user` and the password hash
    `hashed` in config.xml as a user would put it there; yields the GUI's endpoint. Its home is a folder of
    its own."""
    with own_folder("syncthing") as folder:
        home = folder / "home"
        # STHASHING names the SHA-256 code for its files, so that each start skips timing the two it has
        # (a second of CPU time; it hashes no file here).
        settings = {"HOME": str(folder), "STNOUPGRADE": "1", "STHASHING": "minio",
                    "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        generated = subprocess.run(["syncthing", "generate", f"--home={home}", "--no-default-folder",
                                    f"--gui-user={user}",
                                    f"--gui-password={secrets.token_urlsafe(16)}"],
                                   env=settings, capture_output=True, text=True, timeout=120, check=False)
        if generated.returncode != 0:
            raise SetupFailed(f"syncthing generate failed: {one_line(generated.stdout + generated.stderr)}")
        tree = xml.etree.ElementTree.parse(home / "config.xml")
        tree.getroot().find("gui").find("password").text = hashed.decode("ascii")
        options = tree.getroot().find("options")
        for name, value in SYNCTHING_PRIVATE.items():
            element = options.find(name)
            (element if element is not None else xml.etree.ElementTree.SubElement(options, name)).text = value

        def start(endpoint: Endpoint) -> list:
            tree.getroot().find("gui").find("address").text = str(endpoint)
            tree.write(home / "config.xml")
            give_to(folder, "www-data")
            return ["env", *(f"{name}={value}" for name, value in settings.items()), "syncthing", "serve",
                    f"--home={home}", "--no-browser", "--no-restart", "--no-upgrade"]

        with serving("Syncthing", start, folder, user="www-data") as endpoint:
            yield endpoint


def syncthing_accepts(endpoint: Endpoint, user: bytes, password: bytes) -> bool:
    """Whether Syncthing's GUI takes `user` and `password` with basic authentication. Its page itself is no
    test: Syncthing 1.29 (Debian 13 and testing) serves it to anyone, with a login form. /meta.js it serves
    only to an authenticated client: 200, else 401 (Syncthing 1.19) or 403 (1.29)."""
    status = basic_auth_status(endpoint, user, password, "/meta.js")
    assert status in (200, 401, 403), status
    return status == 200


def nats_user_lines(users: Users) -> str:
    """The lines of an authorization block's users: the hash quoted, as the configuration language reads
    $ in a bare value as a variable."""
    return "".join(f'    {{user: {user}, password: "{hashed.decode("ascii")}"}}\n' for user, hashed in users)


@contextlib.contextmanager
def nats_server(user_lines: str):
    """A NATS server on a loopback endpoint of its own whose authorization block has `user_lines` as its
    users; yields its endpoint."""
    with own_folder("nats") as folder:
        config = folder / "nats.conf"

        def start(endpoint: Endpoint) -> list:
            config.write_text(f"listen: {endpoint}\nauthorization {{\n  users = [\n{user_lines}  ]\n}}\n")
            give_to(folder, "www-data")
            return ["/usr/sbin/nats-server", "-c", config]

        with serving("NATS", start, folder, user="www-data") as endpoint:
            yield endpoint


def nats_connects(endpoint: Endpoint, user: str, password: str) -> bool:
    """Whether the NATS server takes `user` and `password` (text: CONNECT is JSON): it answers the PING
    after a CONNECT with PONG, or with -ERR 'Authorization Violation'."""
    with socket.create_connection(endpoint, timeout=30) as connection, connection.makefile("rb") as replies:
        assert replies.readline().startswith(b"INFO "), "not a NATS server"
        connect = json.dumps({"user": user, "pass": password, "verbose": False, "pedantic": False})
        connection.sendall(f"CONNECT {connect}\r\nPING\r\n".encode())
        reply = replies.readline()
    assert reply in (b"PONG\r\n", b"-ERR 'Authorization Violation'\r\n"), reply
    return reply == b"PONG\r\n"
