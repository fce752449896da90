# SPDX-License-Identifier: MIT
"""The programs and libraries that read bcrypt hashes, each as a function
that takes (hash, password) pairs and tells for each whether it accepts.

Every consumer belongs to one of two families. The standard ones compute
bcrypt as published. The others are built on crypt_blowfish, whose "$2a$"
handling deliberately computes a different hash for some passwords that
contain the byte 0xFF, so they reject the standard hash of those passwords."""
import ctypes
import dataclasses
import os
import pathlib
import shutil
import subprocess
import tempfile
from typing import Callable, List, Tuple

import bcrypt
import passlib.hash

import servers

VERIFIERS = pathlib.Path(__file__).resolve().parent / "verifiers"
Pairs = List[Tuple[bytes, bytes]]  # (hash, password)

STANDARD = "standard bcrypt"
CRYPT_BLOWFISH = "crypt_blowfish $2a$"


@dataclasses.dataclass(frozen=True)
class Consumer:
    name: str
    family: str
    verify: Callable[[Pairs], List[bool]]
    text_only: bool = False  # takes the password as text, so only UTF-8 passwords can be given

    def __str__(self) -> str:
        return self.name


def line_protocol(command: List[str], **kwargs) -> Callable[[Pairs], List[bool]]:
    """A verifier program that reads "HASH HEX-PASSWORD" lines and answers each with accept or reject."""
    def verify(pairs: Pairs) -> List[bool]:
        request = "".join(f"{hashed.decode('ascii')} {password.hex()}\n" for hashed, password in pairs)
        result = subprocess.run(command, input=request, capture_output=True, text=True, timeout=300, check=False,
                                **kwargs)
        answers = result.stdout.split()
        assert result.returncode == 0 and len(answers) == len(pairs), f"{command}: {result.stderr}"
        assert set(answers) <= {"accept", "reject"}, answers
        return [answer == "accept" for answer in answers]
    return verify


def node_bcryptjs(pairs: Pairs) -> List[bool]:
    """bcryptjs from npm, at the version that package-lock.json pins, installed once into INTEROP_NODE_DIR."""
    folder = pathlib.Path(os.environ.get("INTEROP_NODE_DIR") or tempfile.mkdtemp(prefix="mkbcrypt-node-"))
    if not (folder / "node_modules" / "bcryptjs").is_dir():
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("package.json", "package-lock.json"):
            shutil.copy(VERIFIERS / name, folder / name)
        # npm ci installs exactly the locked version and checks its integrity hash.
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"], cwd=folder, check=True,
                       capture_output=True, timeout=300)
    environment = dict(os.environ, NODE_PATH=str(folder / "node_modules"))
    return line_protocol(["node", VERIFIERS / "verify.js"], env=environment)(pairs)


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


def http_server(name: str) -> Callable[[Pairs], List[bool]]:
    """A web server doing basic authentication: one user per pair in its htpasswd file."""
    def verify(pairs: Pairs) -> List[bool]:
        users = {}
        for hashed, _ in pairs:
            users.setdefault(hashed, f"user{len(users)}")
        htpasswd = "".join(f"{user}:{hashed.decode('ascii')}\n" for hashed, user in users.items())
        with servers.running(name, htpasswd) as port:
            statuses = [servers.basic_auth_status(port, users[hashed].encode(), password)
                        for hashed, password in pairs]
        assert set(statuses) <= {200, 401}, statuses
        return [status == 200 for status in statuses]
    return verify


CONSUMERS = [
    Consumer("python3-bcrypt", STANDARD, lambda pairs: [bcrypt.checkpw(p, h) for h, p in pairs]),
    Consumer("passlib", STANDARD, lambda pairs: [passlib.hash.bcrypt.verify(p, h) for h, p in pairs]),
    Consumer("jBCrypt", STANDARD, line_protocol(["java", "-cp", "/usr/share/java/jbcrypt.jar",
                                                 VERIFIERS / "Verify.java"]), text_only=True),
    Consumer("Crypt::Eksblowfish", STANDARD, line_protocol(["perl", VERIFIERS / "verify.pl"])),
    Consumer("bcryptjs", STANDARD, node_bcryptjs, text_only=True),
    Consumer("libxcrypt crypt(3)", CRYPT_BLOWFISH, libxcrypt),
    Consumer("PHP password_verify", CRYPT_BLOWFISH, line_protocol(["php", VERIFIERS / "verify.php"])),
    Consumer("Ruby bcrypt", CRYPT_BLOWFISH, line_protocol(["ruby", VERIFIERS / "verify.rb"])),
    Consumer("htpasswd -v", CRYPT_BLOWFISH, htpasswd_verify),
    Consumer("doveadm pw -t", CRYPT_BLOWFISH, doveadm_pw),
    Consumer("Apache httpd", CRYPT_BLOWFISH, http_server("apache")),
    Consumer("nginx", CRYPT_BLOWFISH, http_server("nginx")),
]
