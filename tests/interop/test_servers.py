# SPDX-License-Identifier: MIT
"""How the servers are started and asked: a server counts as started only once
the socket that answers at its endpoint is its own, one that cannot bind is
started again on another endpoint, and a request that it closes unanswered is
made again, then fails naming the server."""
import socket
import sys

import pytest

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


# A server that closes its first DROPS requests unanswered, then answers each with 401 (a connection that
# sends nothing, as the check that it is up, counts for none), and prints a line to say it has started.
DROPPER = """import socket, sys
listener = socket.create_server((sys.argv[1], int(sys.argv[2])))
print("dropper listening", flush=True)
dropped = 0
while True:
    connection, _ = listener.accept()
    if connection.recv(65536):
        if dropped < int(sys.argv[3]):
            dropped += 1
        else:
            connection.sendall(b"HTTP/1.0 401 Unauthorized\\r\\nContent-Length: 0\\r\\n\\r\\n")
    connection.close()
"""


@pytest.mark.parametrize("drops, outcome", [
    (0, 401),
    (servers.UNANSWERED_TRIES - 1, 401),
    (servers.UNANSWERED_TRIES, "dropper on "),
], ids=["answered", "answered-at-last", "never"])
def test_a_request_closed_unanswered_is_made_again_then_fails_naming_the_server(drops, outcome, tmp_path):
    # No answer is no verdict: a dropped connection is asked again, a few times, and then the failure names
    # the server and its last line rather than passing for a refusal.
    def start(endpoint: servers.Endpoint) -> list:
        return [sys.executable, "-c", DROPPER, endpoint.host, str(endpoint.port), str(drops)]

    if isinstance(outcome, int):
        with servers.serving("dropper", start, tmp_path) as endpoint:
            assert servers.basic_auth_status(endpoint, b"alice", b"secret") == outcome
    else:
        with pytest.raises(servers.SetupFailed) as failure:
            with servers.serving("dropper", start, tmp_path) as endpoint:
                servers.basic_auth_status(endpoint, b"alice", b"secret")
        assert str(failure.value).startswith(outcome) and "it said last: dropper listening" in str(failure.value)
