# SPDX-License-Identifier: MIT
"""Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject" from
the system login: the hash is written to /etc/shadow with the shadow suite's
own tools (useradd, then chpasswd -e), and PAM checks the password through the
login service's stack with pamtester.

Run as root in a mount namespace of its own whose mounts stay private
(environment.private_mount_options): it mounts a copy of /etc over /etc, so
the machine's own password files are never touched."""
import concurrent.futures
import pathlib
import shutil
import subprocess
import sys
import tempfile


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, check=True, timeout=120, **kwargs)


def main() -> None:
    pairs = []
    for line in sys.stdin.read().splitlines():
        hashed, _, hexed = line.partition(" ")
        pairs.append((hashed, bytes.fromhex(hexed)))
    users = {}
    for hashed, _ in pairs:
        users.setdefault(hashed, f"mkbcrypt{len(users)}")

    copy = pathlib.Path(tempfile.mkdtemp(prefix="mkbcrypt-etc-"))
    try:
        run(["cp", "-a", "/etc", copy / "etc"])
        run(["mount", "--bind", copy / "etc", "/etc"])
        for user in users.values():
            run(["useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin", user])
        run(["chpasswd", "--encrypted"], input="".join(f"{user}:{hashed}\n" for hashed, user in users.items()).encode())

        # A refusal costs a few seconds of the login stack's failure delay, so all run at once.
        def accepts(pair) -> bool:
            hashed, password = pair
            result = subprocess.run(["pamtester", "login", users[hashed], "authenticate"], input=password + b"\n",
                                    capture_output=True, timeout=120, check=False)
            said = result.stdout + result.stderr
            if result.returncode == 0 and b"successfully authenticated" in said:
                return True
            if result.returncode == 1 and b"Authentication failure" in said:
                return False
            raise RuntimeError(f"pamtester: {said.decode(errors='replace').strip()}")

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(pairs) or 1) as pool:
            verdicts = list(pool.map(accepts, pairs))
    finally:
        subprocess.run(["umount", "/etc"], capture_output=True, check=False)
        shutil.rmtree(copy, ignore_errors=True)
    sys.stdout.write("".join("accept\n" if verdict else "reject\n" for verdict in verdicts))


if __name__ == "__main__":
    main()
