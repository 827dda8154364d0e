"""The sync API: a small HTTP server on the loopback interface.

Run as ``python -m velkor_service_manager.programs.sync_api``. It listens on
127.0.0.1, on the port given by ``VELKOR_SYNC_API_PORT`` (0 or unset: any free
port), and writes the port it bound to ``sync_api.port`` in the data folder so
callers can find it. ``GET /health`` answers ``{"status": "ok"}``. It logs to
the API's rotating log file and ends cleanly on SIGTERM or SIGINT.
"""

from __future__ import annotations

import json
import logging
import os
import signal
import sys
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import FrameType
from urllib.parse import urlsplit

from velkor_api import LOG_FILE_NAME
from velkor_client.settings.folders import get_data_dir
from velkor_client.settings.service_log import configure_service_log

PORT_ENV = "VELKOR_SYNC_API_PORT"
PORT_FILE_NAME = "sync_api.port"

logger = logging.getLogger("velkor.sync_api")


def get_port_file() -> Path:
    return get_data_dir() / PORT_FILE_NAME


class SyncApiRequestHandler(BaseHTTPRequestHandler):
    server_version = "VelkorSyncAPI/1.0"

    def do_GET(self) -> None:  # noqa: N802 (the name http.server dispatches to)
        if urlsplit(self.path).path == "/health":
            self._send_json(HTTPStatus.OK, {"status": "ok"})
        else:
            self._send_json(HTTPStatus.NOT_FOUND, {"detail": "Not found"})

    def _send_json(self, status: HTTPStatus, body: dict[str, str]) -> None:
        payload = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 (signature of the base class)
        # Requests go to the service's log file rather than to stderr.
        logger.info("%s %s", self.address_string(), format % args)


def _read_port() -> int:
    text = os.environ.get(PORT_ENV, "").strip()
    try:
        port = int(text) if text else 0
    except ValueError:
        raise SystemExit(f"{PORT_ENV} must be a port number, not {text!r}") from None
    if not 0 <= port <= 65535:
        raise SystemExit(f"{PORT_ENV} must be between 0 and 65535, not {port}")
    return port


def _write_port_file(port: int) -> Path:
    path = get_port_file()
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(f"{port}\n", encoding="utf-8")
    os.replace(temporary, path)  # readers never see a half-written port
    return path


def main() -> int:
    configure_service_log(LOG_FILE_NAME)
    port = _read_port()
    server = ThreadingHTTPServer(("127.0.0.1", port), SyncApiRequestHandler)
    server.daemon_threads = True
    bound_port = server.server_address[1]

    def request_shutdown(signum: int, frame: FrameType | None) -> None:
        logger.info("Received %s, shutting down", signal.Signals(signum).name)
        # shutdown() waits for serve_forever() to return, which runs on this very thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, request_shutdown)
    signal.signal(signal.SIGINT, request_shutdown)

    port_file = _write_port_file(bound_port)
    logger.info("Sync API listening on 127.0.0.1:%d (pid %d)", bound_port, os.getpid())
    try:
        # A short poll interval keeps shutdown on SIGTERM quick.
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        # Leave the port file alone if another instance has written its own meanwhile.
        try:
            if port_file.read_text(encoding="utf-8").strip() == str(bound_port):
                port_file.unlink()
        except FileNotFoundError:
            pass
        logger.info("Sync API stopped")
        logging.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
