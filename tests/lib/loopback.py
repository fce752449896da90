# SPDX-License-Identifier: MIT
"""A folder served over HTTP on loopback, as the release checks serve the
release to apt and uscan."""
import contextlib
import functools
import http.server
import pathlib
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_) -> None:
        pass


@contextlib.contextmanager
def served(folder: pathlib.Path):
    """An HTTP server on loopback that serves `folder`, quietly; yields its address."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
