"""Run the stand-in server as a program, for demos.

    python -m velkor_server [--host H] [--port N] [--state-file F] [--user NAME:PASSWORD[:FIRST[:LAST]]]

Prints the URL it bound on one line of standard output and, with
``--state-file``, writes ``{"url": ..., "pid": ...}`` there (atomically, so a
poller never reads half a file). The file is removed again on a clean exit
(SIGINT or SIGTERM).
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import sys
import threading
from pathlib import Path

from velkor_server.server import DemoUser, RemoteServer


def _demo_user(text: str) -> DemoUser:
    parts = text.split(":")
    if len(parts) < 2 or len(parts) > 4 or not parts[0]:
        raise argparse.ArgumentTypeError("expected NAME:PASSWORD[:FIRST[:LAST]]")
    return DemoUser(*parts)


def _write_state_file(path: Path, state: dict[str, object]) -> None:
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(json.dumps(state), encoding="utf-8")
    os.replace(temporary, path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="velkor_server", description="Stand-in remote server of the suite.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port (default)")
    parser.add_argument("--state-file", type=Path, help="where to write the bound URL and the process id")
    parser.add_argument(
        "--user",
        type=_demo_user,
        action="append",
        help="a known user, NAME:PASSWORD[:FIRST[:LAST]] (repeatable; default: the demo user)",
    )
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr)

    stop_requested = threading.Event()
    # Handlers only set the event: stopping the server from a handler would
    # wait on the main thread it interrupts.
    signal.signal(signal.SIGTERM, lambda *_: stop_requested.set())
    signal.signal(signal.SIGINT, lambda *_: stop_requested.set())

    server = RemoteServer(args.host, args.port, users=args.user)
    server.start()
    try:
        if args.state_file is not None:
            _write_state_file(args.state_file, {"url": server.url, "pid": os.getpid()})
        print(server.url, flush=True)
        while not stop_requested.wait(0.5):
            pass
    finally:
        server.stop()
        if args.state_file is not None:
            args.state_file.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
