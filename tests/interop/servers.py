# SPDX-License-Identifier: MIT
"""Apache httpd and nginx doing HTTP basic authentication against an htpasswd
file, each started on a free loopback port for one batch of checks and
stopped afterwards, whatever happens in between."""
import base64
import contextlib
import dataclasses
import http.client
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Callable

APACHE_MODULES = pathlib.Path("/usr/lib/apache2/modules")
LOOPBACK = "127.0.0.1"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def apache_config(folder: pathlib.Path, port: int) -> str:
    modules = ["mpm_event", "authn_core", "authn_file", "auth_basic", "authz_core", "authz_user"]
    loads = "\n".join(f"LoadModule {name}_module {APACHE_MODULES}/mod_{name}.so" for name in modules)
    return f"""{loads}
ServerName {LOOPBACK}
ServerRoot {folder}
Listen {LOOPBACK}:{port}
User www-data
Group www-data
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


def nginx_config(folder: pathlib.Path, port: int) -> str:
    temp_paths = "\n".join(f"    {kind}_temp_path {folder}/{kind};" for kind in
                           ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""daemon off;
user www-data;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{}}
http {{
    access_log off;
{temp_paths}
    server {{
        listen {LOOPBACK}:{port};
        root {folder}/www;
        location / {{
            auth_basic "mkbcrypt";
            auth_basic_user_file {folder}/htpasswd;
        }}
    }}
}}
"""


@dataclasses.dataclass(frozen=True)
class Server:
    config_name: str
    make_config: Callable[[pathlib.Path, int], str]  # (folder, port) -> configuration text
    command: Callable[[pathlib.Path], list]  # configuration file -> command line that serves in the foreground


SERVERS = {
    "apache": Server("httpd.conf", apache_config, lambda config: ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]),
    "nginx": Server("nginx.conf", nginx_config, lambda config: ["/usr/sbin/nginx", "-p", config.parent,
                                                                 "-e", config.parent / "error.log", "-c", config]),
}


@contextlib.contextmanager
def running(server: str, htpasswd: str):
    """Starts `server` with `htpasswd` as its user file; yields the port; stops it on leaving."""
    spec = SERVERS[server]
    # The workers run as www-data, so the folder must be theirs, not under a root-only temporary folder.
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"mkbcrypt-{server}-", dir="/tmp"))
    process = None
    try:
        www = pwd.getpwnam("www-data")
        (folder / "www").mkdir()
        (folder / "www" / "index.html").write_text("authenticated\n")
        (folder / "htpasswd").write_text(htpasswd)
        port = free_port()
        config = folder / spec.config_name
        config.write_text(spec.make_config(folder, port))
        for path in [folder, *folder.rglob("*")]:
            os.chown(path, www.pw_uid, www.pw_gid)
        process = subprocess.Popen(spec.command(config), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while True:
            with contextlib.suppress(OSError), socket.create_connection((LOOPBACK, port), timeout=1):
                break
            if process.poll() is not None or time.monotonic() > deadline:
                log = (folder / "error.log").read_text() if (folder / "error.log").exists() else ""
                raise RuntimeError(f"{server} did not start: {process.stdout.read().decode()} {log}")
            time.sleep(0.05)
        yield port
    finally:
        if process is not None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(folder, ignore_errors=True)


def basic_auth_status(port: int, user: bytes, password: bytes) -> int:
    """The HTTP status of a GET /index.html with basic authentication as `user` and `password` (raw bytes)."""
    credentials = base64.b64encode(user + b":" + password).decode("ascii")
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=30)
    try:
        connection.request("GET", "/index.html", headers={"Authorization": f"Basic {credentials}"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()
