"""HTTP plumbing and the ``RemoteServer`` object that tests and the demo start.

The server listens on loopback, where any local program, and any web page a local
browser shows, can reach it. So it answers only requests that name it in their
Host header (a page that has its own name resolve to 127.0.0.1 does not), takes
request bodies only as JSON (which a page cannot send to another site without
asking first), and bounds what one client can hold: connections, time and body size.
"""

from __future__ import annotations

import json
import logging
import sys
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
# Seconds a connection may stay silent (idle between requests, or in the middle of one).
SOCKET_TIMEOUT_SECONDS = 5.0
# Connections served at once, in all and from one address; more are answered 503 and closed.
MAX_CONNECTIONS = 64
MAX_CONNECTIONS_PER_CLIENT = 16
_BUSY_ANSWER = b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


@dataclass(frozen=True)
class DemoUser:
    username: str
    password: str
    firstname: str | None = None
    lastname: str | None = None


DEFAULT_DEMO_USER = DemoUser("demo", "demo-password", "Demo", "User")


class _CappedServer(ThreadingHTTPServer):
    """A thread per connection, up to MAX_CONNECTIONS in all and MAX_CONNECTIONS_PER_CLIENT
    from one address."""

    daemon_threads = True
    # Connections the kernel holds for accept(): at the default of 5, clients beyond it wait
    # seconds for their connection while the server is idle.
    request_queue_size = MAX_CONNECTIONS
    # Host header values that name this server; set once bound.
    allowed_hosts: frozenset[str] = frozenset()

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._count_lock = threading.Lock()
        self._open_by_client: dict[str, int] = {}
        self._open = 0
        super().__init__(*args, **kwargs)

    def process_request(self, request: Any, client_address: Any) -> None:
        client = client_address[0]
        with self._count_lock:
            busy = self._open >= MAX_CONNECTIONS or self._open_by_client.get(client, 0) >= MAX_CONNECTIONS_PER_CLIENT
            if not busy:
                self._open += 1
                self._open_by_client[client] = self._open_by_client.get(client, 0) + 1
        if busy:
            try:
                request.settimeout(SOCKET_TIMEOUT_SECONDS)
                request.sendall(_BUSY_ANSWER)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._release(client)
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release(client_address[0])

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away is no fault of the server's; anything else is logged, not
        # printed: the server's output is its log.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            log.debug("Connection from %s ended early: %s", client_address[0], type(error).__name__)
        else:
            log.error("Unhandled error serving %s", client_address[0], exc_info=True)

    def _release(self, client: str) -> None:
        with self._count_lock:
            self._open -= 1
            left = self._open_by_client[client] - 1
            if left:
                self._open_by_client[client] = left
            else:
                del self._open_by_client[client]


class _Handler(BaseHTTPRequestHandler):
    # Set on the subclass that each RemoteServer creates.
    router: Router
    state: ServerState
    server: _CappedServer

    server_version = "VelkorStandIn/1.0"
    # Applied to the connection's socket: a silent client cannot hold a thread for longer.
    timeout = SOCKET_TIMEOUT_SECONDS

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
            self._check_host()
            handler, params = self.router.resolve(self.command, path)
            request = Request(self.command, path, self.headers, self._read_body(), params, self.client_address[0])
            response = handler(request)
        except ApiError as error:
            response = Response(error.status, {"detail": error.detail})
            extra_headers = error.headers
        except Exception:
            log.exception("Unhandled error in %s %s", self.command, path)
            response = Response(500, {"detail": "Internal server error."})
        self.state.record_request(self.command, path, response.status)
        self._send(response, extra_headers)

    def _check_host(self) -> None:
        host = (self.headers.get("Host") or "").strip().lower()
        if host not in self.server.allowed_hosts:
            self.close_connection = True
            raise ApiError(421, "The Host header does not name this server.")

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
        if length and self.headers.get_content_type() != "application/json":
            self._discard_body(length)
            raise ApiError(415, "Request bodies must be sent as application/json.")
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

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        # The request could not be parsed (or a header was too long): 400 and the like, as JSON.
        self.close_connection = True
        if self.request_version == "HTTP/0.9":
            # Not a request we serve (its answer would have no status line): answer as HTTP/1.0.
            self.request_version = "HTTP/1.0"
        self.send_response(code, HTTPStatus(code).phrase)
        payload = json.dumps({"detail": message or HTTPStatus(code).phrase}).encode("utf-8")
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if getattr(self, "command", None) != "HEAD":
            self.wfile.write(payload)

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        # Method, path and status only: headers and bodies may carry secrets. A request that
        # could not be parsed has neither.
        status = code.value if isinstance(code, HTTPStatus) else code
        command = getattr(self, "command", None) or "-"
        path = urlsplit(getattr(self, "path", "") or "").path or "-"
        log.info("%s %s -> %s", command, path, status)

    def log_message(self, format: str, *args: Any) -> None:
        log.debug("%s - %s", self.address_string(), format % args)


def _own_hosts(host: str | bytes, port: int) -> frozenset[str]:
    """The Host header values a request to this server carries: its address, and on loopback
    also the name ``localhost``."""
    if isinstance(host, bytes):
        host = host.decode()
    literal = f"[{host}]" if ":" in host else host
    names = {literal}
    if host in ("127.0.0.1", "::1"):
        names.add("localhost")
    return frozenset(f"{name}:{port}".lower() for name in names)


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
        httpd = _CappedServer((self._host, self._port), self._handler_class)
        httpd.allowed_hosts = _own_hosts(httpd.server_address[0], httpd.server_address[1])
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
