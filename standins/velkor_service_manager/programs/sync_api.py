"""The sync API: the HTTP host of the four modules, on the loopback interface.

Run as ``python -m velkor_service_manager.programs.sync_api`` (the service's
command) or by ``velkor serve``. It listens on 127.0.0.1, on the port given by
``VELKOR_SYNC_API_PORT`` (0 or unset: any free port), writes a fresh access
token to a private file and then the port it bound to ``sync_api.port`` in the
data folder, so that whoever finds the port also finds the token. It serves
``velkor_api.app.main:create_app`` with uvicorn, logs every request (never its
query, which may hold the token) to the API's rotating log file, and ends
cleanly on SIGTERM or SIGINT, removing both files.
"""

from __future__ import annotations

import logging
import os
import signal
import socket
import sys
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from starlette.types import ASGIApp, Message, Receive, Scope, Send

from velkor_api import LOG_FILE_NAME
from velkor_client._files import write_private_text
from velkor_client.settings.folders import get_data_dir
from velkor_client.settings.service_log import configure_service_log

PORT_ENV = "VELKOR_SYNC_API_PORT"
PORT_FILE_NAME = "sync_api.port"
HOST = "127.0.0.1"

logger = logging.getLogger("velkor.sync_api")


def get_port_file() -> Path:
    return get_data_dir() / PORT_FILE_NAME


def read_port_file() -> int | None:
    """The port of the running sync API, or None when none has written one."""
    try:
        return int(get_port_file().read_text(encoding="utf-8").strip())
    except (FileNotFoundError, ValueError):
        return None


class RequestLog:
    """Logs each answered request as one line: client, method, path, protocol and status."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_logged(message: Message) -> None:
            if message["type"] == "http.response.start":
                client = scope.get("client") or ("-", 0)
                logger.info(
                    '%s:%s "%s %s HTTP/%s" %d',
                    client[0],
                    client[1],
                    scope["method"],
                    scope["path"],
                    scope["http_version"],
                    message["status"],
                )
            await send(message)

        await self.app(scope, receive, send_logged)


def _read_port() -> int:
    text = os.environ.get(PORT_ENV, "").strip()
    try:
        port = int(text) if text else 0
    except ValueError:
        raise SystemExit(f"{PORT_ENV} must be a port number, not {text!r}") from None
    if not 0 <= port <= 65535:
        raise SystemExit(f"{PORT_ENV} must be between 0 and 65535, not {port}")
    return port


def _bind(port: int) -> socket.socket:
    # IPPROTO_TCP named, not 0: asyncio turns Nagle's algorithm off only on sockets that say they are
    # TCP, and with it on, a response written in two parts waits for the client's delayed ACK (40 ms).
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((HOST, port))
        # Listening before the port file exists: a caller that reads it can connect at once,
        # and waits in the backlog until the server accepts.
        listener.listen(2048)
    except OSError as exc:
        listener.close()
        raise SystemExit(f"Cannot listen on {HOST}:{port}: {exc.strerror}; choose another port with {PORT_ENV}") from None
    return listener


def _write_port_file(port: int) -> Path:
    path = get_port_file()
    write_private_text(path, f"{port}\n")  # readers never see a half-written port
    return path


def _remove_if_still(path: Path, content: str) -> None:
    # Leave the file alone if another instance has written its own meanwhile.
    try:
        if path.read_text(encoding="utf-8").strip() == content:
            path.unlink()
    except FileNotFoundError:
        pass


def _exit_on_signal(signum: int, frame: FrameType | None) -> None:
    # uvicorn shuts down gracefully on these, then raises the signal again for the handler it
    # found: this one, which ends the program through its cleanup instead of killing it outright.
    raise SystemExit(0)


def main() -> int:
    signal.signal(signal.SIGTERM, _exit_on_signal)
    signal.signal(signal.SIGINT, _exit_on_signal)
    import uvicorn

    from velkor_api.app.access import Access, new_access_token, write_access_token
    from velkor_api.app.main import create_app

    configure_service_log(LOG_FILE_NAME)
    # uvicorn's own progress lines add nothing to ours; its warnings and errors still come through.
    logging.getLogger("uvicorn").setLevel(logging.WARNING)
    listener = _bind(_read_port())
    bound_port = listener.getsockname()[1]
    access = Access(new_access_token(), f"{HOST}:{bound_port}")
    token_file = port_file = None
    try:
        token_file = write_access_token(access.token)
        config = uvicorn.Config(
            RequestLog(create_app(access)),
            log_config=None,
            access_log=False,  # its lines would hold the query string
            lifespan="off",
            server_header=False,
            timeout_graceful_shutdown=5,
        )
        server = uvicorn.Server(config)
        port_file = _write_port_file(bound_port)
        logger.info("Sync API listening on %s:%d (pid %d)", HOST, bound_port, os.getpid())
        server.run(sockets=[listener])
    finally:
        listener.close()
        if port_file is not None:
            _remove_if_still(port_file, str(bound_port))
        if token_file is not None:
            _remove_if_still(token_file, access.token)
        logger.info("Sync API stopped")
        logging.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
