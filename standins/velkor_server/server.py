"""HTTP plumbing and the ``RemoteServer`` object that tests and the demo start."""

from __future__ import annotations

import json
import logging
import threading
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable
from urllib.parse import urlsplit

from velkor_server.endpoints import build_router
from velkor_server.routing import ApiError, Request, Response, Router
from velkor_server.state import ReceivedBugReport, ReceivedRequest, ServerState, StoredToken

log = logging.getLogger("velkor_server")

MAX_BODY_BYTES = 1024 * 1024
# A body over MAX_BODY_BYTES is still read (and dropped) up to this size before the refusal.
MAX_DISCARD_BYTES = 64 * 1024 * 1024
_DISCARD_CHUNK_BYTES = 64 * 1024
_STOP_POLL_SECONDS = 0.05


@dataclass(frozen=True)
class DemoUser:
    username: str
    password: str
    firstname: str | None = None
    lastname: str | None = None


DEFAULT_DEMO_USER = DemoUser("demo", "demo-password", "Demo", "User")


class _Handler(BaseHTTPRequestHandler):
    # Set on the subclass that each RemoteServer creates.
    router: Router
    state: ServerState

    server_version = "VelkorStandIn/1.0"

    def do_GET(self) -> None:
        self._dispatch()

    def do_POST(self) -> None:
        self._dispatch()

    def do_PUT(self) -> None:
        self._dispatch()

    def do_PATCH(self) -> None:
        self._dispatch()

    def do_DELETE(self) -> None:
        self._dispatch()

    def _dispatch(self) -> None:
        path = urlsplit(self.path).path
        extra_headers: dict[str, str] = {}
        try:
            handler, params = self.router.resolve(self.command, path)
            request = Request(self.command, path, self.headers, self._read_body(), params)
            response = handler(request)
        except ApiError as error:
            response = Response(error.status, {"detail": error.detail})
            extra_headers = error.headers
        except Exception:
            log.exception("Unhandled error in %s %s", self.command, path)
            response = Response(500, {"detail": "Internal server error."})
        self.state.record_request(self.command, path, response.status)
        self._send(response, extra_headers)

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding"):
            raise ApiError(411, "A Content-Length is required.")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise ApiError(400, "Invalid Content-Length.") from None
        if length < 0:
            raise ApiError(400, "Invalid Content-Length.")
        if length > MAX_BODY_BYTES:
            self._discard_body(length)
            raise ApiError(413, "Request body too large.")
        return self.rfile.read(length) if length else b""

    def _discard_body(self, length: int) -> None:
        """Reads a refused body to its end, so that the client, still sending it, gets the
        answer rather than a broken connection. Past MAX_DISCARD_BYTES the connection is
        simply closed after the answer."""
        self.close_connection = True
        if length > MAX_DISCARD_BYTES:
            return
        while length > 0:
            chunk = self.rfile.read(min(length, _DISCARD_CHUNK_BYTES))
            if not chunk:
                return
            length -= len(chunk)

    def _send(self, response: Response, extra_headers: dict[str, str]) -> None:
        payload = b"" if response.body is None else json.dumps(response.body).encode("utf-8")
        self.send_response(response.status)
        if response.body is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        for name, value in extra_headers.items():
            self.send_header(name, value)
        self.end_headers()
        if payload and self.command != "HEAD":
            self.wfile.write(payload)

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        # Method, path and status only: headers and bodies may carry secrets.
        status = code.value if isinstance(code, HTTPStatus) else code
        log.info("%s %s -> %s", self.command, urlsplit(self.path).path, status)

    def log_message(self, format: str, *args: Any) -> None:
        log.debug("%s - %s", self.address_string(), format % args)


class RemoteServer:
    """The suite's remote server on a loopback address, run in a background thread.

    ``RemoteServer()`` knows ``DEFAULT_DEMO_USER``; pass ``users=[]`` for none or
    your own ``DemoUser`` list, or call ``add_user`` at any time. Port 0 picks a
    free port; ``url`` tells which one after ``start()``.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        users: Iterable[DemoUser] | None = None,
    ) -> None:
        self._host = host
        self._port = port
        self.state = ServerState()
        for user in (DEFAULT_DEMO_USER,) if users is None else users:
            self.add_user(user.username, user.password, user.firstname, user.lastname)
        handler = type("_BoundHandler", (_Handler,), {"router": build_router(self.state), "state": self.state})
        self._handler_class = handler
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # lifecycle

    def start(self) -> "RemoteServer":
        if self._httpd is not None:
            raise RuntimeError("The server is already running.")
        httpd = ThreadingHTTPServer((self._host, self._port), self._handler_class)
        httpd.daemon_threads = True
        self._httpd = httpd
        self._thread = threading.Thread(
            target=httpd.serve_forever,
            # How often the loop looks for a stop request: keeps stop() quick.
            kwargs={"poll_interval": _STOP_POLL_SECONDS},
            name="velkor-remote-server",
            daemon=True,
        )
        self._thread.start()
        log.info("Listening on %s", self.url)
        return self

    def stop(self) -> None:
        httpd, thread = self._httpd, self._thread
        if httpd is None:
            return
        self._httpd = self._thread = None
        httpd.shutdown()
        httpd.server_close()
        if thread is not None:
            thread.join()

    @property
    def running(self) -> bool:
        return self._httpd is not None

    @property
    def url(self) -> str:
        if self._httpd is None:
            raise RuntimeError("The server is not running.")
        host, port = self._httpd.server_address[:2]
        if isinstance(host, bytes):
            host = host.decode()
        return f"http://{host}:{port}"

    def __enter__(self) -> "RemoteServer":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    # state, for tests and the demo

    def add_user(
        self, username: str, password: str, firstname: str | None = None, lastname: str | None = None
    ) -> str:
        """Register (or replace) a user; returns the user's subject id."""
        return self.state.add_user(username, password, firstname, lastname)

    def revoke_token(self, uid: str) -> bool:
        """Revoke a token server-side, whoever owns it; False when unknown."""
        return self.state.revoke_token(uid)

    @property
    def tokens(self) -> list[StoredToken]:
        return self.state.tokens

    @property
    def bug_reports(self) -> list[ReceivedBugReport]:
        return self.state.bug_reports

    @property
    def requests(self) -> list[ReceivedRequest]:
        return self.state.requests
