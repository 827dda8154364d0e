"""Run the stand-in server as a program, for demos.

    python -m velkor_server [--host H] [--port N] [--state-file F] [--users-file F | --user NAME:PASSWORD[:FIRST[:LAST]]]

Prints the URL it bound on one line of standard output and, with
``--state-file``, writes ``{"url": ..., "pid": ...}`` there (atomically, so a
poller never reads half a file). The file is removed again on a clean exit
(SIGINT or SIGTERM).

Users are best given with ``--users-file`` (one NAME:PASSWORD[:FIRST[:LAST]] a line;
``-`` reads them from standard input): ``--user`` puts the password where every
user of the machine can read it, in the process's arguments.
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

from velkor_client._files import write_private_text
from velkor_server.server import DemoUser, RemoteServer


def _demo_user(text: str) -> DemoUser:
    parts = text.split(":")
    if len(parts) < 2 or len(parts) > 4 or not parts[0]:
        raise argparse.ArgumentTypeError("expected NAME:PASSWORD[:FIRST[:LAST]]")
    return DemoUser(*parts)


def _read_users_file(name: str) -> list[DemoUser]:
    try:
        if name == "-":
            text = sys.stdin.read()
        else:
            text = Path(name).read_text(encoding="utf-8")
    except OSError as error:
        raise SystemExit(f"velkor_server: cannot read the users file: {error.strerror}: {name}") from None
    users = []
    for number, line in enumerate(text.splitlines(), start=1):
        if line.strip():
            try:
                users.append(_demo_user(line.strip()))
            except argparse.ArgumentTypeError as error:
                # The line itself is not shown: it holds a password.
                raise SystemExit(f"velkor_server: line {number} of the users file: {error}") from None
    return users


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="velkor_server", description="Stand-in remote server of the suite.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port (default)")
    parser.add_argument("--state-file", type=Path, help="where to write the bound URL and the process id")
    parser.add_argument(
        "--user",
        type=_demo_user,
        action="append",
        help="a known user, NAME:PASSWORD[:FIRST[:LAST]] (repeatable; visible to other users: prefer --users-file)",
    )
    parser.add_argument(
        "--users-file",
        metavar="FILE",
        help="known users, one NAME:PASSWORD[:FIRST[:LAST]] a line; '-' reads standard input",
    )
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr)

    stop_requested = threading.Event()
    # Handlers only set the event: stopping the server from a handler would
    # wait on the main thread it interrupts.
    signal.signal(signal.SIGTERM, lambda *_: stop_requested.set())
    signal.signal(signal.SIGINT, lambda *_: stop_requested.set())

    if args.user:
        print(
            "velkor_server: warning: --user shows its password to every user of this machine "
            "(in the process list); use --users-file instead",
            file=sys.stderr,
            flush=True,
        )
    users = args.user
    if args.users_file is not None:
        users = (users or []) + _read_users_file(args.users_file)

    server = RemoteServer(args.host, args.port, users=users)
    server.start()
    try:
        if args.state_file is not None:
            write_private_text(args.state_file, json.dumps({"url": server.url, "pid": os.getpid()}))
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
