"""``velkor demo``: every module at work, in a sandbox, in a few seconds.

The setup (the loopback server, the login, the services, the seeded store) uses
the outside packages directly; every step after it calls the four modules just
as a host would. Everything the demo starts is stopped again on every way out:
a normal end, an error, Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.request
from collections.abc import Callable, Coroutine, Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, TypeVar

from velkor_api.cli import render

if TYPE_CHECKING:
    from velkor_server import RemoteServer

HOME_ENV = "VELKOR_HOME"
INTERVAL_ENV = "VELKOR_VANTEL_INTERVAL"
# Seconds between two passes of the agent: short, so that the demo moves on quickly.
AGENT_INTERVAL = "0.2"
# The agent normally needs well under a second; this only bounds a broken setup.
AGENT_WAIT_SECONDS = 30.0
POLL_SECONDS = 0.1

DOCUMENT_FILES = {
    "report-2024.txt": "Quarterly figures.\n",
    "notes.md": "# Notes\n",
    "budget.csv": "item,amount\nrent,1200\n",
}
MISSING_FILE = "scan-0042.pdf"  # an item whose file never arrives: the agent records an error
PHOTO_FILES = {"holiday.jpg": "not really a photo\n", "team.png": "not really a picture\n"}


T = TypeVar("T")


class DemoError(Exception):
    """The demo could not go on; the message says why."""


@dataclass
class Sandbox:
    home: Path
    server_url: str
    documents_source_id: int
    photos_source_id: int
    missing_item_id: int


def say(text: str = "") -> None:
    print(text, flush=True)


def heading(number: int | None, title: str) -> None:
    say()
    say(f"=== {title} ===" if number is None else f"=== {number}. {title} ===")


def call(python: str, command: str | None = None) -> None:
    """Shows the host call about to be made, and the command that does the same."""
    say(f">>> {python}" + (f"    # velkor {command}" if command else ""))


# --- process-wide setup, undone on every way out --------------------------------


@contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """SIGTERM unwinds the demo like Ctrl-C, so its cleanup runs."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def interrupt(signum: int, frame: FrameType | None) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextmanager
def _signals_ignored() -> Iterator[None]:
    """A second Ctrl-C must not cut the cleanup short."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {signum: signal.signal(signum, signal.SIG_IGN) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextmanager
def _signals_deferred() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back while a service is being started.

    The service manager records a process only after spawning it; an interrupt
    in between would leave a process that the cleanup cannot find. A signal that
    arrives meanwhile interrupts the demo as soon as the block ends. (Recorded
    by a handler rather than blocked: a blocked signal mask would be inherited
    by the services, which then could not be stopped with SIGTERM.)
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []

    def record(signum: int, frame: FrameType | None) -> None:
        received.append(signum)

    previous = {signum: signal.signal(signum, record) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    if received:
        raise KeyboardInterrupt


def run(operation: Coroutine[Any, Any, T]) -> T:
    """Runs one awaited operation to its end; an interrupt takes effect right after it.

    Interrupting an event loop while the store's driver thread is mid-query
    would leave that thread reporting into a closed loop.
    """
    with _signals_deferred():
        return asyncio.run(operation)


def _set_environment(cleanup: ExitStack, name: str, value: str) -> None:
    previous = os.environ.get(name)
    os.environ[name] = value

    def restore() -> None:
        if previous is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = previous

    cleanup.callback(restore)


def _cleanup_step(description: str, action: Callable[[], object]) -> Callable[[], None]:
    """A cleanup action that reports its failure and lets the others run."""

    def guarded() -> None:
        try:
            action()
        except Exception as error:  # noqa: BLE001 (every cleanup step must get its turn)
            say(f"  ! could not {description}: {type(error).__name__}: {error}")

    return guarded


def _prepare_home(cleanup: ExitStack, home: str | None, keep: bool) -> Path:
    if home is None:
        path = Path(tempfile.mkdtemp(prefix="velkor-demo-"))
        if keep:
            cleanup.callback(lambda: say(f"Kept the sandbox at {path}"))
        else:
            cleanup.callback(_cleanup_step("remove the sandbox", lambda: shutil.rmtree(path)))
        return path
    path = Path(home).expanduser().absolute()
    if path.exists() and any(path.iterdir()):
        raise DemoError(f"the demo needs a new or empty folder, and {path} is not empty")
    path.mkdir(parents=True, exist_ok=True)
    # A folder the user named is left in place.
    cleanup.callback(lambda: say(f"The sandbox stays at {path}"))
    return path


def _start_server(cleanup: ExitStack) -> RemoteServer:
    from velkor_server import RemoteServer

    server = RemoteServer().start()
    cleanup.callback(_cleanup_step("stop the loopback server", server.stop))
    return server


def _log_in(server_url: str) -> str:
    from velkor_client.settings.user_settings import login
    from velkor_server import DEFAULT_DEMO_USER

    settings = login(server_url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    return settings.username or DEFAULT_DEMO_USER.username


def _install_services(cleanup: ExitStack) -> None:
    from velkor_client.local.database import dispose_engines
    from velkor_service_manager.services import sync_api, vantel

    # Registered first, so they run last: after both services are down.
    cleanup.callback(_cleanup_step("close the local database", dispose_engines))
    agent = vantel.get_service()
    api = sync_api.get_service()
    agent.install()
    api.install()
    # Stopping a service that does not run does nothing, so both are always stopped.
    cleanup.callback(_cleanup_step("stop the sync API", api.stop))
    cleanup.callback(_cleanup_step("stop the sync agent", agent.stop))
    with _signals_deferred():
        api.start()


async def _seed_store(home: Path) -> tuple[int, int, int]:
    """Two local-folder sources with a few files each, and one item whose file is missing."""
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_sources import crud_sync_sources
    from velkor_vantel.db import get_db_session_context

    documents = home / "files" / "documents"
    photos = home / "files" / "photos"
    for folder, files in ((documents, DOCUMENT_FILES), (photos, PHOTO_FILES)):
        folder.mkdir(parents=True)
        for name, content in files.items():
            (folder / name).write_text(content, encoding="utf-8")

    async with get_db_session_context() as db:
        documents_source = await crud_sync_sources.create_sync_source(
            db,
            name="Documents",
            connector="local_folder",
            owner="demo",
            default_scope="office",
            config_data={"path": str(documents)},
        )
        photos_source = await crud_sync_sources.create_sync_source(
            db, name="Photos", connector="local_folder", config_data={"path": str(photos)}
        )
        for priority, name in enumerate([*DOCUMENT_FILES, MISSING_FILE]):
            item = await crud_pelorins.create_sync_item(
                db, sync_source_id=documents_source.id, data_identifier=name, sync_priority=float(-priority)
            )
        missing_item_id = item.id  # the last one created
        for name in PHOTO_FILES:
            await crud_pelorins.create_sync_item(
                db, sync_source_id=photos_source.id, data_identifier=name, scope_identifier="family"
            )
    return documents_source.id, photos_source.id, missing_item_id


def set_up(cleanup: ExitStack, home: str | None, keep: bool) -> Sandbox:
    heading(None, "Setting up a sandbox")
    path = _prepare_home(cleanup, home, keep)
    _set_environment(cleanup, HOME_ENV, str(path))
    # The services inherit the environment of the process that starts them.
    _set_environment(cleanup, INTERVAL_ENV, AGENT_INTERVAL)
    say(f"Home folder:     {path}")

    server = _start_server(cleanup)
    say(f"Loopback server: {server.url}")
    username = _log_in(server.url)
    say(f"Logged in as:    {username}")
    _install_services(cleanup)
    say("Services:        sync agent and sync API installed, the sync API started")
    documents_id, photos_id, missing_id = run(_seed_store(path))
    say(
        f"Sync store:      source {documents_id} 'Documents' ({len(DOCUMENT_FILES) + 1} items, "
        f"one of them without its file), source {photos_id} 'Photos' ({len(PHOTO_FILES)} items)"
    )
    return Sandbox(path, server.url, documents_id, photos_id, missing_id)


# --- the walk through the modules -----------------------------------------------


def _wait_for_agent(sandbox: Sandbox) -> int:
    """Until the agent has synced every file that exists and given up on the missing one."""
    from velkor_api.python_api.sync import pelorins, vantel
    from velkor_vantel.agent import MAX_ATTEMPTS

    async def progress() -> tuple[int, int, int]:
        status = await vantel.get_sync_status()
        pending = 0
        for source_id in (sandbox.documents_source_id, sandbox.photos_source_id):
            pending += len(await pelorins.list_pelorins(source_id, is_synchronized=False))
        missing = await pelorins.get_sync_item(sandbox.missing_item_id)
        return status.sync_iteration_count, pending, missing.attempts

    started = time.monotonic()
    while True:
        iterations, pending, attempts = run(progress())
        if iterations >= 2 and pending == 1 and attempts >= MAX_ATTEMPTS:
            break
        if time.monotonic() - started > AGENT_WAIT_SECONDS:
            raise DemoError(
                f"the sync agent made too little progress in {AGENT_WAIT_SECONDS:.0f} s "
                f"({iterations} passes, {pending} items pending); see its log under {sandbox.home / 'logs'}"
            )
        time.sleep(POLL_SECONDS)
    say(
        f"After {time.monotonic() - started:.1f} s and {iterations} passes every file is synchronized, "
        f"except {MISSING_FILE}: the agent gave up on it after {attempts} attempts."
    )
    return attempts


def _bug_reports_received(server_url: str) -> list[dict[str, Any]]:
    """What the server received, asked over HTTP like any other client would."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never via a proxy
    with opener.open(f"{server_url}/api/v3/bug-reports", timeout=10) as response:
        reports: list[dict[str, Any]] = json.loads(response.read())
    return reports


def walk_through(sandbox: Sandbox) -> None:
    from velkor_api.app.exceptions.base import VelkorAppError
    from velkor_api.python_api.admin import logs
    from velkor_api.python_api.auth.local import kestrins
    from velkor_api.python_api.sync import pelorins, vantel

    documents = sandbox.documents_source_id
    missing = sandbox.missing_item_id

    heading(1, "Status of the sync agent")
    call("await vantel.get_sync_status()", "status")
    say(render.sync_status(run(vantel.get_sync_status())))

    heading(2, "Starting the sync agent")
    call("await vantel.start_vantel()", "start")
    say(render.sync_status(run(vantel.start_vantel())))

    heading(3, "Letting the agent work")
    _wait_for_agent(sandbox)

    heading(4, "Sync items")
    call(f"await pelorins.list_pelorins({documents})", f"items {documents}")
    say(render.sync_items(run(pelorins.list_pelorins(documents))))
    say()
    call(
        f"await pelorins.list_pelorins({documents}, is_synchronized=False)",
        f"items {documents} --not-synchronized",
    )
    say(render.sync_items(run(pelorins.list_pelorins(documents, is_synchronized=False))))

    heading(5, "Resetting and prioritising the item that failed")
    call(f"await pelorins.reset_sync_item({missing})", f"item {missing} --reset")
    run(pelorins.reset_sync_item(missing))
    call(f"await pelorins.prioritize_sync_item({missing})", f"item {missing} --prioritize")
    run(pelorins.prioritize_sync_item(missing))
    say("The agent tries it again, first in the queue.")
    call(f"await pelorins.get_sync_item({missing})", f"item {missing}")
    say(render.sync_item(run(pelorins.get_sync_item(missing))))

    heading(6, "A report on that item")
    message = f"The file {MISSING_FILE} never arrives."
    call(f"await pelorins.get_sync_item_error_report({missing}, {message!r})", f"item {missing} --report ...")
    say(render.indented(run(pelorins.get_sync_item_error_report(missing, message)).rstrip()))

    heading(7, "The agent's error log")
    call("await vantel.get_sync_errors(limit=5)", "errors --limit 5")
    errors = run(vantel.get_sync_errors(limit=5))
    say(render.sync_errors(errors))
    oldest = errors[-1].id
    call(f"await vantel.set_sync_status_error_viewed({oldest}, True)", f"errors ack {oldest}")
    say(render.sync_errors([run(vantel.set_sync_status_error_viewed(oldest, True))]))
    call("await vantel.mark_all_sync_status_errors_viewed()", "errors ack --all")
    say(f"Marked {run(vantel.mark_all_sync_status_errors_viewed())} more error(s) as viewed.")
    call("await vantel.get_sync_errors(viewed=False)", "errors --unread")
    say(f"Unread errors now: {len(run(vantel.get_sync_errors(viewed=False)))}")

    heading(8, "Sending reports to the server")
    call("await vantel.report_vantel('Demo: the agent keeps failing on one file.')", "report --send ...")
    run(vantel.report_vantel("Demo: the agent keeps failing on one file."))
    call(f"await pelorins.report_sync_item({missing}, {message!r})", f"item {missing} --report ... --send")
    run(pelorins.report_sync_item(missing, message))
    received = _bug_reports_received(sandbox.server_url)
    say(f"The server received {len(received)} bug report(s):")
    for report in received:
        sender = f"user {report['reported_by']}" if report["reported_by"] else "an anonymous sender"
        say(f"  #{report['id']} {report['subject']!r} from {sender}")
    say(f"The description of #{received[0]['id']}, as the server received it:")
    say(render.indented(str(received[0]["description"]).rstrip()))

    heading(9, "API tokens")
    call("await kestrins.create_api_token('demo token')", "tokens create --name 'demo token'")
    token = run(kestrins.create_api_token("demo token"))
    say(render.created_token(token, reveal=False))
    call("await kestrins.list_kestrins()", "tokens")
    say(render.local_tokens(run(kestrins.list_kestrins())))
    call(f"await kestrins.check_api_token({token.uid!r})", f"tokens check {token.uid}")
    say(f"valid: {run(kestrins.check_api_token(token.uid)).valid}")
    call(f"await kestrins.delete_api_token({token.uid!r})", f"tokens delete {token.uid}")
    run(kestrins.delete_api_token(token.uid))
    say(render.local_tokens(run(kestrins.list_kestrins())))
    call(f"await kestrins.check_api_token({token.uid!r})", f"tokens check {token.uid}")
    try:
        run(kestrins.check_api_token(token.uid))
        raise DemoError("a deleted token was still found locally")
    except VelkorAppError as error:
        say(f"{type(error).__name__}: {error}")

    heading(10, "The agent's log")
    call("logs.get_recent_log_lines(logs.LogService.vantel, 5)", "logs vantel -n 5")
    records = logs.get_recent_log_lines(logs.LogService.vantel, 5)
    for number, record in enumerate(records, 1):
        lines = record.count("\n") + 1
        say(f"--- record {number} of {len(records)} ({lines} line{'s' if lines > 1 else ''}) ---")
        say(record)
    if any("\n" in record for record in records):
        say("---")
        say("A record of several lines is one record: a failed item's traceback stays with its line.")

    heading(11, "Stopping the sync agent")
    call("await vantel.stop_vantel()", "stop")
    say(render.sync_status(run(vantel.stop_vantel())))


def run_demo(home: str | None = None, keep: bool = False) -> int:
    """Sets up a sandbox, walks through every module, and undoes it all; the exit status."""
    with _terminate_as_interrupt():
        cleanup = ExitStack()
        status = 0
        try:
            walk_through(set_up(cleanup, home, keep))
        except KeyboardInterrupt:
            say()
            say("Interrupted.")
            status = 130
        except DemoError as error:
            print(f"velkor: error: the demo stopped: {error}", file=sys.stderr, flush=True)
            status = 1
        finally:
            with _signals_ignored():
                heading(None, "Cleaning up")
                cleanup.close()
                say("Stopped everything the demo started.")
        if status == 0:
            say()
            say("The demo is complete.")
        return status
