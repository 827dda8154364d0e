"""The commands that take a person from nothing to a working suite: a server to
try things with, and sync sources for folders on this computer."""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from velkor_api.cli import render
from velkor_api.cli.process import run_to_exit as run
from velkor_api.cli.problems import PROG, UserError


def _say(args: argparse.Namespace, data: object, text: str) -> None:
    print(render.to_json(data) if args.json else text, flush=True)


def sources_list(args: argparse.Namespace) -> int:
    from velkor_vantel.crud.local_sources import list_local_sources
    from velkor_vantel.db import get_db_session_context

    async def listing() -> list:
        async with get_db_session_context() as db:
            return await list_local_sources(db)

    sources = run(listing())
    _say(args, [render.as_data(source) for source in sources], render.local_sources(sources))
    return 0


def sources_add(args: argparse.Namespace) -> int:
    from velkor_vantel.crud.local_sources import create_local_source
    from velkor_vantel.db import get_db_session_context

    folder = Path(args.path).expanduser().absolute()
    if not folder.is_dir():
        what = "is not a folder" if folder.exists() else "does not exist"
        raise UserError(f"{folder} {what}: a sync source is a folder on this computer")
    if not args.name.strip():
        args.parser.error("NAME is empty: give the source a name")

    async def adding():
        async with get_db_session_context() as db:
            return await create_local_source(db, args.name, folder)

    source = run(adding())
    _say(
        args,
        render.as_data(source),
        f"Added sync source {source.id} '{source.name}' for {source.path} with {source.items} item(s).\n"
        f"'{PROG} start' lets the agent sync them; '{PROG} items {source.id}' lists them.",
    )
    return 0


def sources_remove(args: argparse.Namespace) -> int:
    from velkor_vantel.crud.local_sources import remove_local_source
    from velkor_vantel.db import get_db_session_context

    async def removing():
        async with get_db_session_context() as db:
            return await remove_local_source(db, args.id)

    source = run(removing())
    _say(
        args,
        render.as_data(source),
        f"Removed sync source {source.id} '{source.name}' and its {source.items} item(s); the files stay in {source.path}.",
    )
    return 0


def server(args: argparse.Namespace) -> int:
    """The loopback server in the foreground, until Ctrl-C (or SIGTERM, or a hang-up)."""
    from velkor_server import DEFAULT_DEMO_USER, RemoteServer

    try:
        remote = RemoteServer(port=args.port).start()
    except OSError as error:
        raise UserError(f"cannot listen on port {args.port}: {error.strerror or error}: choose another with --port") from None
    try:
        user = DEFAULT_DEMO_USER
        _say(
            args,
            {"url": remote.url, "username": user.username, "password": user.password},
            f"Loopback server running at {remote.url} (for trying things out; Ctrl-C stops it).\n"
            f"Its user: {user.username}, password {user.password}. In another terminal:\n"
            f"  {PROG} login {remote.url} {user.username}",
        )
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        return 0
    finally:
        remote.stop()
