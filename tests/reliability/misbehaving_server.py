"""A loopback server that answers every request the same wrong way: nothing at all, a
trickle, a broken connection, a body that is not JSON or has the wrong shape, an error
status, a redirect, an answer far too large."""

from __future__ import annotations

import socket
import threading
import time
from typing import Callable

Behaviour = Callable[[socket.socket], None]


def _answer(status: str, body: bytes, headers: tuple[str, ...] = ()) -> Behaviour:
    def send(connection: socket.socket) -> None:
        head = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", "Connection: close", *headers]
        connection.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)

    return send


def _stall(connection: socket.socket) -> None:
    connection.recv(1)  # nothing more comes from the client: ends when the server shuts the connection


def _trickle(connection: socket.socket) -> None:
    # Headers, then one byte of a large body now and then: each read succeeds, the whole never ends.
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n")
    for _ in range(36000):
        connection.sendall(b" ")
        time.sleep(0.1)


def _trickle_headers(connection: socket.socket) -> None:
    # A header line that never ends.
    connection.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    for _ in range(36000):
        connection.sendall(b"a")
        time.sleep(0.1)


def _hang_up(connection: socket.socket) -> None:
    pass  # closed without a word


def _flood(connection: socket.socket) -> None:
    size = 64 * 1024 * 1024
    connection.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n".encode())
    chunk = b"[" * (1024 * 1024)
    for _ in range(size // len(chunk)):
        connection.sendall(chunk)


def redirect_to(url: str) -> Behaviour:
    return _answer("307 Temporary Redirect", b"", (f"Location: {url}",))


BEHAVIOURS: dict[str, Behaviour] = {
    "stalls": _stall,
    "trickles": _trickle,
    "trickles its headers": _trickle_headers,
    "hangs up": _hang_up,
    "answers HTML": _answer("200 OK", b"<html>maintenance</html>", ("Content-Type: text/html",)),
    "answers a wrong shape": _answer("201 Created", b'{"id": 7, "valid": "yes"}'),
    "answers a JSON list": _answer("200 OK", b"[1, 2, 3]"),
    "answers 500": _answer("500 Internal Server Error", b'{"detail": "database on fire"}'),
    "answers 418 without a body": _answer("418 I'm a teapot", b""),
    "floods": _flood,
}


class MisbehavingServer:
    def __init__(self, behaviour: Behaviour) -> None:
        self.behaviour = behaviour
        self.requests: list[bytes] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)  # so that the accepting thread sees a stop
        self._connections: list[socket.socket] = []
        self._lock = threading.Lock()
        self._stopped = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self) -> str:
        host, port = self._listener.getsockname()[:2]
        return f"http://{host}:{port}"

    def __enter__(self) -> "MisbehavingServer":
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stopped = True
        self._thread.join(timeout=30)
        self._listener.close()
        with self._lock:
            for connection in self._connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()

    def _serve(self) -> None:
        while not self._stopped:
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            connection.settimeout(None)
            with self._lock:
                self._connections.append(connection)
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection: socket.socket) -> None:
        try:
            self.requests.append(self._read_request(connection))
            self.behaviour(connection)
        except OSError:
            pass
        finally:
            connection.close()

    @staticmethod
    def _read_request(connection: socket.socket) -> bytes:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = connection.recv(65536)
            if not chunk:
                break
            body += chunk
        return head
