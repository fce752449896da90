# SPDX-License-Identifier: MIT
"""How the servers are started: a server counts as started only once the
socket that answers at its endpoint is its own, and one that cannot bind is
started again on another endpoint."""
import socket
import sys

import servers

# A server that greets every connection; it ends at once if it cannot bind.
GREETER = """import socket, sys
listener = socket.create_server((sys.argv[1], int(sys.argv[2])))
while True:
    connection, _ = listener.accept()
    connection.sendall(b"mine\\n")
    connection.close()
"""


def greeting(endpoint: servers.Endpoint) -> bytes:
    with socket.create_connection(endpoint, timeout=10) as connection:
        return connection.makefile("rb").readline()


def test_a_port_taken_by_another_program_is_left_to_it_and_the_server_started_elsewhere(monkeypatch, tmp_path):
    # Another program listens where the first start is sent, as when another test run's server took the port
    # between the choice and the bind: the server ends, while the other program answers in its place.
    drawn = servers.loopback_endpoint
    with socket.create_server(drawn()) as other:
        taken = servers.Endpoint(*other.getsockname())
        draws = iter([taken])
        monkeypatch.setattr(servers, "loopback_endpoint", lambda: next(draws, None) or drawn())
        tried = []

        def start(endpoint: servers.Endpoint) -> list:
            tried.append(endpoint)
            return [sys.executable, "-c", GREETER, endpoint.host, str(endpoint.port)]

        with servers.serving("greeter", start, tmp_path) as endpoint:
            assert tried[0] == taken and endpoint == tried[-1] != taken, tried
            assert greeting(endpoint) == b"mine\n"
