# SPDX-License-Identifier: MIT
"""The programs and libraries that read bcrypt hashes, each as a function
that takes (hash, password) pairs and tells for each whether it accepts.

Every consumer belongs to one of two families, as measured. The standard ones
compute bcrypt as published. The others are built on crypt_blowfish, whose
"$2a$" handling deliberately computes a different hash for some passwords
that contain the byte 0xFF, so they reject the standard hash of those
passwords."""
import concurrent.futures
import ctypes
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from typing import Callable, Dict, List, Tuple

import bcrypt
import passlib.hash

import environment
import servers
from servers import SetupFailed

VERIFIERS = pathlib.Path(__file__).resolve().parent / "verifiers"
Pairs = List[Tuple[bytes, bytes]]  # (hash, password)

STANDARD = "standard bcrypt"
CRYPT_BLOWFISH = "crypt_blowfish $2a$"


def text_only(password: bytes) -> str:
    """A consumer that takes the password as text can be given UTF-8 passwords only."""
    try:
        password.decode("utf-8")
        return ""
    except UnicodeDecodeError:
        return "takes the password as text, and this one is not UTF-8"


def not_empty(reason: str) -> Callable[[bytes], str]:
    return lambda password: "" if password else reason


@dataclasses.dataclass(frozen=True)
class Consumer:
    name: str
    family: str
    verify: Callable[[Pairs], List[bool]]
    # Debian's package for each program or file the consumer needs.
    needs: Dict[str, str] = dataclasses.field(default_factory=dict)
    # Why the consumer cannot be given a password, or "" where it can.
    cannot_take: Callable[[bytes], str] = lambda password: ""
    # What the consumer needs of the account or the machine that this one lacks, or "".
    lacking: Callable[[], str] = lambda: ""
    # Why the consumer, by its own design, lets in any password for an account with this one, or "".
    accepts_any: Callable[[bytes], str] = lambda password: ""
    # Whether it is a server that the suite starts on loopback (the rest are libraries and commands).
    serves: bool = False

    def __str__(self) -> str:
        return self.name

    def missing(self) -> str:
        """The first program that is not installed, as a one-line cause, or ""."""
        for program, package in self.needs.items():
            if not (shutil.which(program) or pathlib.Path(program).exists()):
                return f"{program} is missing: install Debian's {package}"
        return ""


def line_protocol(command: list, **kwargs) -> Callable[[Pairs], List[bool]]:
    """A verifier program that reads "HASH HEX-PASSWORD" lines and answers each with accept or reject."""
    def verify(pairs: Pairs) -> List[bool]:
        request = "".join(f"{hashed.decode('ascii')} {password.hex()}\n" for hashed, password in pairs)
        result = subprocess.run(command, input=request, capture_output=True, text=True, timeout=300, check=False,
                                **kwargs)
        answers = result.stdout.split()
        if result.returncode != 0 or len(answers) != len(pairs):
            raise SetupFailed(f"{pathlib.Path(str(command[0])).name} failed: {servers.one_line(result.stderr)}")
        assert set(answers) <= {"accept", "reject"}, answers
        return [answer == "accept" for answer in answers]
    return verify


# Debian's node-bcryptjs, where it is installed; Debian 12 has none.
DEBIAN_BCRYPTJS = pathlib.Path("/usr/share/nodejs/bcryptjs")
# INTEROP_BCRYPTJS=debian takes bcryptjs from Debian's package alone, never from the network (the package's
# DEP-8 tests): where the release has no such package, the consumer is a skip.
BCRYPTJS_FROM_DEBIAN = DEBIAN_BCRYPTJS.is_dir() or os.environ.get("INTEROP_BCRYPTJS") == "debian"


def node_bcryptjs(pairs: Pairs) -> List[bool]:
    """bcryptjs: Debian's node-bcryptjs where it is taken (above), otherwise from npm, at the version that
    package-lock.json pins, installed once into INTEROP_NODE_DIR."""
    if BCRYPTJS_FROM_DEBIAN:
        modules = DEBIAN_BCRYPTJS.parent
    else:
        folder = pathlib.Path(os.environ.get("INTEROP_NODE_DIR") or tempfile.mkdtemp(prefix="mkbcrypt-node-"))
        modules = folder / "node_modules"
        if not (modules / "bcryptjs").is_dir():
            folder.mkdir(parents=True, exist_ok=True)
            for name in ("package.json", "package-lock.json"):
                shutil.copy(VERIFIERS / name, folder / name)
            # npm ci installs exactly the locked version and checks its integrity hash.
            installed = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts",
                                        "--fetch-retries=1", "--fetch-retry-mintimeout=2000",
                                        "--fetch-retry-maxtimeout=5000"], cwd=folder,
                                       capture_output=True, text=True, timeout=300, check=False)
            if installed.returncode != 0:
                raise SetupFailed(f"npm ci could not install bcryptjs: {servers.one_line(installed.stderr, 'code')}")
    environment = dict(os.environ, NODE_PATH=str(modules))
    return line_protocol(["node", VERIFIERS / "verify.js"], env=environment)(pairs)


def what_bcryptjs_lacks() -> str:
    """Taken from Debian alone, bcryptjs needs Debian's package, which not every release has."""
    if BCRYPTJS_FROM_DEBIAN and not DEBIAN_BCRYPTJS.is_dir():
        return "Debian's node-bcryptjs, which this release may not have (Debian 12 has none)"
    return ""


def libxcrypt(pairs: Pairs) -> List[bool]:
    """The system crypt library's crypt(3): a hash is accepted when crypt(password, hash) gives it back."""
    library = ctypes.CDLL("libcrypt.so.1")
    library.crypt.restype = ctypes.c_char_p
    library.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return [library.crypt(password, hashed) == hashed for hashed, password in pairs]


def htpasswd_verify(pairs: Pairs) -> List[bool]:
    """Apache's htpasswd -v (through APR) on a one-line password file."""
    verdicts = []
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "htpasswd"
        for hashed, password in pairs:
            path.write_bytes(b"user:" + hashed + b"\n")
            result = subprocess.run(["htpasswd", "-v", "-b", path, "user", password], capture_output=True,
                                    timeout=60, check=False)
            assert result.returncode in (0, 3), result.stderr  # 3: the password does not match
            verdicts.append(result.returncode == 0)
    return verdicts


def doveadm_pw(pairs: Pairs) -> List[bool]:
    """Dovecot's doveadm pw -t with the BLF-CRYPT scheme."""
    verdicts = []
    for hashed, password in pairs:
        result = subprocess.run(["doveadm", "pw", "-t", b"{BLF-CRYPT}" + hashed, "-p", password],
                                capture_output=True, timeout=60, check=False)
        assert result.returncode == 0 or b"Password mismatch" in result.stderr, result.stderr
        verdicts.append(result.returncode == 0)
    return verdicts


def users_of(pairs: Pairs) -> Dict[bytes, str]:
    """A user name for each hash."""
    users = {}
    for hashed, _ in pairs:
        users.setdefault(hashed, f"user{len(users)}")
    return users


def accounts(users: Dict[bytes, str]) -> servers.Users:
    """The (user name, hash) list that the servers take."""
    return [(user, hashed) for hashed, user in users.items()]


def rounds_of_one_per_user(pairs: Pairs) -> List[List[int]]:
    """The indexes of the pairs in rounds that ask each user at most once: the first password of every user's
    hash, then the second, and so on."""
    seen: Dict[bytes, int] = {}
    rounds: List[List[int]] = []
    for index, (hashed, _) in enumerate(pairs):
        number = seen[hashed] = seen.get(hashed, -1) + 1
        if number == len(rounds):
            rounds.append([])
        rounds[number].append(index)
    return rounds


def http_server(name: str) -> Callable[[Pairs], List[bool]]:
    """A web server or proxy doing basic authentication, with one user per hash. The requests of a round go at
    once (some servers hold back the answer to a wrong password for a second), but no user is asked twice in
    one round: a server may give one answer to the requests for one user that are in flight together, and
    Caddy 2.11.4 did, once passing a wrong password on with the right one's answer (doc/compatibility.md)."""
    def verify(pairs: Pairs) -> List[bool]:
        users = users_of(pairs)
        path = servers.HTTP_SERVERS[name].path
        statuses: Dict[int, int] = {}
        with servers.http_server(name, accounts(users)) as endpoint, \
                concurrent.futures.ThreadPoolExecutor(max_workers=len(pairs)) as pool:
            for indexes in rounds_of_one_per_user(pairs):
                asked = pool.map(lambda index: servers.basic_auth_status(endpoint, users[pairs[index][0]].encode(),
                                                                        pairs[index][1], path), indexes)
                statuses.update(zip(indexes, asked))
        answers = [statuses[index] for index in range(len(pairs))]
        assert set(answers) <= {200, 401}, answers
        return [status == 200 for status in answers]
    return verify


def syncthing_gui(pairs: Pairs) -> List[bool]:
    """Syncthing's GUI, which has one user: one Syncthing per hash, four at a time, each asked with basic
    authentication for the passwords of its hash."""
    def ask(hashed: bytes) -> Dict[int, bool]:
        with servers.syncthing("alice", hashed) as endpoint:
            return {index: servers.syncthing_accepts(endpoint, b"alice", password)
                    for index, (other, password) in enumerate(pairs) if other == hashed}

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        verdicts = {}
        for answered in pool.map(ask, dict.fromkeys(hashed for hashed, _ in pairs)):
            verdicts.update(answered)
    return [verdicts[index] for index in range(len(pairs))]


def nats_authorization(pairs: Pairs) -> List[bool]:
    """The NATS server's user authorization: one user per hash, each connecting with a password."""
    users = users_of(pairs)
    with servers.nats_server(servers.nats_user_lines(accounts(users))) as endpoint:
        return [servers.nats_connects(endpoint, users[hashed], password.decode("utf-8")) for hashed, password in pairs]


def ldap_binds(address: str, dn: str, password: bytes) -> bool:
    """Whether a simple bind as `dn` succeeds: ldapwhoami -x, which reads the password, byte for byte, from
    a file."""
    with tempfile.TemporaryDirectory() as folder:
        password_file = pathlib.Path(folder) / "password"
        password_file.write_bytes(password)
        result = subprocess.run(["ldapwhoami", "-x", "-H", address, "-D", dn, "-y", password_file],
                                capture_output=True, timeout=60, check=False)
    assert result.returncode == 0 or b"Invalid credentials (49)" in result.stderr, result.stderr
    return result.returncode == 0


def ldap_simple_bind(pairs: Pairs) -> List[bool]:
    """OpenLDAP's slapd, the hash in userPassword as {CRYPT}; each user binds with a password."""
    users = users_of(pairs)
    with servers.slapd(accounts(users)) as address:
        return [ldap_binds(address, f"uid={users[hashed]},{servers.LDAP_SUFFIX}", password)
                for hashed, password in pairs]


def pgcrypto(pairs: Pairs) -> List[bool]:
    """PostgreSQL's pgcrypto, which has a bcrypt of its own: the hash in a table row, checked with
    crypt(password, hash) = hash, the password bound as a parameter (bytes, taken as they are by the
    SQL_ASCII database)."""
    import psycopg  # Debian's python3-psycopg; imported here so that its absence fails this consumer alone
    users = users_of(pairs)
    with servers.postgresql() as parameters, psycopg.connect(**parameters, autocommit=True) as connection:
        connection.execute("CREATE EXTENSION pgcrypto")
        connection.execute("CREATE TABLE users (name text PRIMARY KEY, hash text NOT NULL)")
        for user, hashed in accounts(users):
            connection.execute("INSERT INTO users (name, hash) VALUES (%s, %s)", (user, hashed.decode("ascii")))
        check = "SELECT crypt(convert_from(%s, 'SQL_ASCII'), hash) = hash FROM users WHERE name = %s"
        return [connection.execute(check, (password, users[hashed])).fetchone()[0] for hashed, password in pairs]


def squid_ncsa(pairs: Pairs) -> List[bool]:
    """Squid's basic_ncsa_auth helper on an htpasswd file, spoken to in the helper protocol: "USER PASSWORD"
    lines, both URL-escaped, each answered OK or ERR."""
    users = users_of(pairs)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "htpasswd"
        path.write_text(servers.htpasswd(accounts(users)))
        request = "".join(f"{users[hashed]} {urllib.parse.quote_from_bytes(password, safe='')}\n"
                          for hashed, password in pairs)
        result = subprocess.run(["/usr/lib/squid/basic_ncsa_auth", path], input=request, capture_output=True,
                                text=True, timeout=300, check=True)
    answers = [line.split(" ", 1)[0] for line in result.stdout.splitlines()]
    assert len(answers) == len(pairs) and set(answers) <= {"OK", "ERR"}, result.stdout
    return [answer == "OK" for answer in answers]


def pam_login(pairs: Pairs) -> List[bool]:
    """The system login: chpasswd -e writes the hash to /etc/shadow and pamtester authenticates through the
    login service's PAM stack (pam_unix), on a copy of /etc in a mount namespace of its own."""
    return line_protocol(["unshare", *environment.private_mount_options(), sys.executable,
                          VERIFIERS / "verify_pam.py"])(pairs)


def debian_version_at_least(package: str, version: str) -> bool:
    installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                               check=False).stdout
    return bool(installed) and subprocess.run(["dpkg", "--compare-versions", installed, "ge", version],
                                              check=False).returncode == 0


def pam_takes_empty_for_none(password: bytes) -> str:
    """Linux-PAM 1.6.1 made pam_unix take an account whose password is empty, stored as a real hash of the
    empty string, for one without a password ("allow empty passwords with non-empty hashes"); Debian's
    login stack has nullok, which lets such an account in with any password at all."""
    if password == b"" and debian_version_at_least("libpam-modules", "1.6.1"):
        return "pam_unix 1.6.1 and later with nullok take an empty password for none"
    return ""


def what_pam_login_lacks() -> str:
    """The PAM login consumer writes user accounts, and so needs root, and CAP_SYS_ADMIN for its own mount
    namespace, in which a copy of /etc is mounted over /etc; and that namespace's mounts must stay private."""
    if missing := environment.missing_capabilities(environment.CAP_SYS_ADMIN) if environment.is_root() else ["root"]:
        return f"{' with '.join(missing)}, to mount a private copy of /etc and add users to it"
    if not environment.private_mount_options():
        return environment.PRIVATE_MOUNTS_NEED + ", to keep a copy of /etc to itself"
    return ""


ALL_CONSUMERS = [
    Consumer("python3-bcrypt", STANDARD, lambda pairs: [bcrypt.checkpw(p, h) for h, p in pairs]),
    Consumer("passlib", STANDARD, lambda pairs: [passlib.hash.bcrypt.verify(p, h) for h, p in pairs]),
    Consumer("jBCrypt", STANDARD, line_protocol(["java", "-cp", "/usr/share/java/jbcrypt.jar",
                                                 VERIFIERS / "Verify.java"]),
             needs={"java": "default-jre-headless", "/usr/share/java/jbcrypt.jar": "libjbcrypt-java"},
             cannot_take=text_only),
    Consumer("Crypt::Eksblowfish", STANDARD, line_protocol(["perl", VERIFIERS / "verify.pl"])),
    Consumer("bcryptjs", STANDARD, node_bcryptjs, needs={"node": "nodejs"} if BCRYPTJS_FROM_DEBIAN else
             {"node": "nodejs", "npm": "npm"}, cannot_take=text_only, lacking=what_bcryptjs_lacks),
    Consumer("pgcrypto", STANDARD, pgcrypto,
             needs={str(servers.POSTGRES_BIN / "postgres"): "postgresql", "/usr/lib/python3/dist-packages/psycopg":
                    "python3-psycopg"}, serves=True),
    Consumer("libxcrypt crypt(3)", CRYPT_BLOWFISH, libxcrypt),
    Consumer("PHP password_verify", CRYPT_BLOWFISH, line_protocol(["php", VERIFIERS / "verify.php"]),
             needs={"php": "php-cli"}),
    Consumer("Ruby bcrypt", CRYPT_BLOWFISH, line_protocol(["ruby", VERIFIERS / "verify.rb"]),
             needs={"ruby": "ruby-bcrypt"}),
    Consumer("htpasswd -v", CRYPT_BLOWFISH, htpasswd_verify, needs={"htpasswd": "apache2-utils"}),
    Consumer("doveadm pw -t", CRYPT_BLOWFISH, doveadm_pw, needs={"doveadm": "dovecot-core"}),
    Consumer("Apache httpd", CRYPT_BLOWFISH, http_server("Apache httpd"), needs={"/usr/sbin/apache2": "apache2-bin"},
             serves=True),
    Consumer("nginx", CRYPT_BLOWFISH, http_server("nginx"), needs={"/usr/sbin/nginx": "nginx"}, serves=True),
    Consumer("lighttpd", CRYPT_BLOWFISH, http_server("lighttpd"), needs={"/usr/sbin/lighttpd": "lighttpd"},
             serves=True),
    Consumer("HAProxy", CRYPT_BLOWFISH, http_server("HAProxy"), needs={"/usr/sbin/haproxy": "haproxy"}, serves=True),
    Consumer("Caddy", STANDARD, http_server("Caddy"), needs={"/usr/bin/caddy": "caddy"}, serves=True),
    Consumer("Docker registry", STANDARD, http_server("Docker registry"),
             needs={"/usr/bin/docker-registry": "docker-registry"}, serves=True),
    Consumer("Prometheus web config (node_exporter)", STANDARD, http_server("node_exporter"),
             needs={"/usr/bin/prometheus-node-exporter": "prometheus-node-exporter", "promtool": "prometheus"},
             serves=True),
    Consumer("Syncthing GUI", STANDARD, syncthing_gui, needs={"syncthing": "syncthing"}, serves=True),
    Consumer("NATS server", STANDARD, nats_authorization, needs={"/usr/sbin/nats-server": "nats-server"},
             cannot_take=text_only, serves=True),
    Consumer("Squid basic_ncsa_auth", CRYPT_BLOWFISH, squid_ncsa,
             needs={"/usr/lib/squid/basic_ncsa_auth": "squid"},
             cannot_take=not_empty("basic_ncsa_auth reads no password from a line whose password is empty, "
                                   "and refuses it unchecked")),
    Consumer("OpenLDAP slapd", CRYPT_BLOWFISH, ldap_simple_bind,
             needs={"/usr/sbin/slapd": "slapd", "ldapwhoami": "ldap-utils"},
             cannot_take=not_empty("LDAP takes a simple bind with an empty password for an anonymous bind"),
             serves=True),
    Consumer("PAM login", CRYPT_BLOWFISH, pam_login,
             needs={"pamtester": "pamtester", "chpasswd": "passwd", "unshare": "util-linux"},
             lacking=what_pam_login_lacks, accepts_any=pam_takes_empty_for_none),
]

# INTEROP_CONSUMERS=libraries or servers: the suite checks those alone (the package's DEP-8 tests, one of each);
# unset, every consumer.
CHOSEN = os.environ.get("INTEROP_CONSUMERS", "")
assert CHOSEN in ("", "libraries", "servers"), f"INTEROP_CONSUMERS={CHOSEN}: libraries or servers"
CONSUMERS = [consumer for consumer in ALL_CONSUMERS if not CHOSEN or consumer.serves == (CHOSEN == "servers")]
