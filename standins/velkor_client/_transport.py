"""JSON over HTTP for the remote endpoints (standard library only).

``request_json`` is the one way out to the server. Failures come back as:
- ``ServerConnectionError`` (a ``ConnectionError``) when the server cannot be reached
  or the connection breaks, with the original error as cause;
- ``RemoteServerError`` when the server answers with an error status, carrying the
  status and the server's ``detail``.
Request headers (which carry secrets) never go into an error text.
"""

from __future__ import annotations

import contextvars
import http.client
import ipaddress
import json
import os
import socket
import threading
import urllib.error
import urllib.request
from types import TracebackType
from typing import Any, Mapping
from urllib.parse import urlsplit

from velkor_client.exceptions import MalformedCredentialError, RemoteServerError, ServerConnectionError

DEFAULT_TIMEOUT = 10.0  # seconds, for connecting and for each read
# Overrides DEFAULT_TIMEOUT for every request that names no timeout of its own.
TIMEOUT_ENV = "VELKOR_CLIENT_TIMEOUT"
# No answer of the server is anywhere near this; a longer one is garbage, not to be kept in memory.
MAX_ANSWER_BYTES = 16 * 1024 * 1024
_READ_CHUNK_BYTES = 64 * 1024
_MAX_DETAIL_LENGTH = 500
_USER_AGENT = "velkor-client/1.0"


class _RefuseRedirects(urllib.request.HTTPRedirectHandler):
    """A redirect ends the request with its status: following it would carry the
    request's headers (a session or an API token) to wherever it points."""

    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


class _Watchdog:
    """The deadline of one request: when it passes, the request's connections are shut
    down, which ends whatever read is waiting on them.

    The socket timeout bounds each read only; a server that sends its answer, headers
    included, a byte now and then would otherwise hold the caller for ever.
    """

    def __init__(self, seconds: float) -> None:
        self.expired = False
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._token: contextvars.Token[_Watchdog | None] | None = None

    def watch(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)
            expired = self.expired
        if expired:
            _shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.expired = True
            sockets = list(self._sockets)
        for sock in sockets:
            _shut(sock)

    def __enter__(self) -> _Watchdog:
        self._token = _current_watchdog.set(self)
        self._timer.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self._timer.cancel()
        if self._token is not None:
            _current_watchdog.reset(self._token)


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already closed


_current_watchdog: contextvars.ContextVar[_Watchdog | None] = contextvars.ContextVar("_current_watchdog", default=None)


def _watched(connection: http.client.HTTPConnection) -> None:
    watchdog = _current_watchdog.get()
    if watchdog is not None and connection.sock is not None:
        watchdog.watch(connection.sock)


class _WatchedHTTPConnection(http.client.HTTPConnection):
    def connect(self) -> None:
        super().connect()
        _watched(self)


class _WatchedHTTPSConnection(http.client.HTTPSConnection):
    def connect(self) -> None:
        super().connect()
        _watched(self)


class _WatchedHTTPHandler(urllib.request.HTTPHandler):
    def http_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(_WatchedHTTPConnection, req)


class _WatchedHTTPSHandler(urllib.request.HTTPSHandler):
    def https_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        return self.do_open(_WatchedHTTPSConnection, req, context=self._context)  # type: ignore[attr-defined]


_HANDLERS = (_RefuseRedirects, _WatchedHTTPHandler, _WatchedHTTPSHandler)
# Loopback servers are reached directly; anything else honours the proxy environment.
_DIRECT_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), *_HANDLERS)
_DEFAULT_OPENER = urllib.request.build_opener(*_HANDLERS)


def _is_loopback(host: str | None) -> bool:
    if not host:
        return False
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _origin(url: str) -> str:
    # Scheme, host and port only: no user info, path or query in error texts.
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    return f"{parts.scheme}://{host}" + (f":{parts.port}" if parts.port else "")


def _server_detail(body: bytes, fallback: str) -> str:
    raw: Any = None
    try:
        raw = json.loads(body).get("detail")
    except (ValueError, UnicodeDecodeError, AttributeError):
        pass
    if raw is None or raw == "":
        detail = fallback
    elif isinstance(raw, str):
        detail = raw
    else:
        detail = json.dumps(raw)  # e.g. a list of validation problems
    return detail if len(detail) <= _MAX_DETAIL_LENGTH else detail[:_MAX_DETAIL_LENGTH] + "..."


def _check_header_values(headers: Mapping[str, str]) -> None:
    # http.client refuses such a value itself, but quotes it whole in its error, and the
    # values here are session and API tokens.
    for name, value in headers.items():
        if any(ord(character) < 0x20 or ord(character) == 0x7F for character in value):
            raise MalformedCredentialError(
                f"The {name} header to send holds control characters, so it was not sent; "
                "log in again (or create a new API token) to replace the stored credential."
            )


def default_timeout() -> float:
    """Seconds a request may wait: ``$VELKOR_CLIENT_TIMEOUT`` when it is a positive number, else DEFAULT_TIMEOUT."""
    text = os.environ.get(TIMEOUT_ENV)
    if text:
        try:
            seconds = float(text)
        except ValueError:
            seconds = 0.0
        if 0 < seconds < float("inf"):
            return seconds
    return DEFAULT_TIMEOUT


def _read_answer(response: http.client.HTTPResponse) -> bytes:
    """The whole body, refused past MAX_ANSWER_BYTES."""
    chunks: list[bytes] = []
    size = 0
    while True:
        chunk = response.read1(_READ_CHUNK_BYTES)
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > MAX_ANSWER_BYTES:
            raise RemoteServerError(response.status, f"The server's answer is larger than {MAX_ANSWER_BYTES} bytes.")
        chunks.append(chunk)


def _timed_out(url: str, timeout: float) -> ServerConnectionError:
    return ServerConnectionError(f"The server at {_origin(url)} did not answer within {timeout:g} seconds")


def request_json(
    method: str,
    base_url: str,
    path: str,
    *,
    payload: Any = None,
    headers: Mapping[str, str] | None = None,
    timeout: float | None = None,
) -> Any:
    """Send ``payload`` as JSON to ``base_url`` + ``path``; the decoded JSON answer (None when empty).

    ``timeout`` (default: ``default_timeout()``) bounds the connection, each read, and
    the whole request.
    """
    if timeout is None:
        timeout = default_timeout()
    url = base_url.rstrip("/") + path
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"Not a usable server URL (expected http:// or https:// and a host), scheme {parts.scheme!r}")

    request_headers = {"Accept": "application/json", "User-Agent": _USER_AGENT}
    data = None
    if payload is not None:
        data = json.dumps(payload).encode("utf-8")
        request_headers["Content-Type"] = "application/json"
    request_headers.update(headers or {})
    _check_header_values(request_headers)
    request = urllib.request.Request(url, data=data, headers=request_headers, method=method)
    opener = _DIRECT_OPENER if _is_loopback(parts.hostname) else _DEFAULT_OPENER

    with _Watchdog(timeout) as watchdog:
        try:
            with opener.open(request, timeout=timeout) as response:
                status = response.status
                body = _read_answer(response)
        except urllib.error.HTTPError as error:
            with error:
                try:
                    error_body = error.read(_READ_CHUNK_BYTES)  # enough for any detail worth showing
                except (OSError, http.client.HTTPException):
                    error_body = b""
            raise RemoteServerError(error.code, _server_detail(error_body, str(error.reason))) from None
        except urllib.error.URLError as error:
            if watchdog.expired:
                raise _timed_out(url, timeout) from error
            if isinstance(error.reason, OSError):
                raise ServerConnectionError(f"Cannot reach the server at {_origin(url)}: {error.reason}") from error
            raise ValueError(f"Cannot send a request to {_origin(url)}: {error.reason}") from error
        except (OSError, http.client.HTTPException) as error:
            if watchdog.expired:
                raise _timed_out(url, timeout) from error
            # Raised while reading the answer: a reset, a timeout, a truncated response.
            raise ServerConnectionError(
                f"Connection to the server at {_origin(url)} failed: {type(error).__name__}: {error}"
            ) from error
        if watchdog.expired:
            # The answer may have been cut short without an error (a body that ends with the connection).
            raise _timed_out(url, timeout)

    if not body:
        return None
    try:
        return json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise RemoteServerError(status, "The server's answer is not valid JSON.") from None
