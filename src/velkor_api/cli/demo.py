"""``velkor demo``: every module at work, in a sandbox, in a few seconds.

The setup (the loopback server, the login, the services, the seeded store) uses
the outside packages directly; every step after it calls the four modules just
as a host would. Everything the demo starts is stopped again on every way out:
a normal end, an error, Ctrl-C, SIGTERM, a hang-up or a closed pipe.

With --json each step is one line of JSON (the step, its calls with their
results as data, and its notes) instead of text.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request
from collections.abc import Callable
from contextlib import ExitStack
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

from velkor_api.cli import render
from velkor_api.cli.process import BROKEN_PIPE, INTERRUPTED, run, signals_deferred, signals_ignored, silence_stdout

if TYPE_CHECKING:
    from velkor_server import RemoteServer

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



class DemoError(Exception):
    """The demo could not go on; the message says why."""


@dataclass
class Sandbox:
    home: Path
    server_url: str
    documents_source_id: int
    photos_source_id: int
    missing_item_id: int


@dataclass
class _Step:
    """One step of the walk, as a line of JSON."""

    step: int | str
    title: str
    calls: list[dict[str, Any]] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


class _Output:
    """Where the demo's steps go: text for a person, or a JSON line per step."""

    def __init__(self) -> None:
        self.as_json = False
        self.step: _Step | None = None

    def flush_step(self) -> None:
        if self.step is not None:
            step, self.step = self.step, None
            print(json.dumps(step.__dict__, ensure_ascii=False), flush=True)


_output = _Output()


def say(text: str = "") -> None:
    if not _output.as_json:
        print(text, flush=True)
    elif _output.step is not None and text:
        _output.step.notes.append(text)


def heading(number: int | None, title: str) -> None:
    if _output.as_json:
        _output.flush_step()
        _output.step = _Step(number if number is not None else title.lower(), title)
        return
    say()
    say(f"=== {title} ===" if number is None else f"=== {number}. {title} ===")


def call(python: str, command: str | None = None) -> None:
    """Shows the host call about to be made, and the command that does the same."""
    if _output.as_json:
        if _output.step is not None:
            _output.step.calls.append({"call": python, "command": f"velkor {command}" if command else None})
        return
    say(f">>> {python}" + (f"    # velkor {command}" if command else ""))


def show(result: Any, text: str | None) -> None:
    """The result of the call just shown: as text (None: the caller prints it), or as data
    in the JSON step."""
    if not _output.as_json:
        if text is not None:
            say(text)
    elif _output.step is not None and _output.step.calls:
        _output.step.calls[-1]["result"] = json.loads(render.to_json(result))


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
    path.mkdir(mode=0o700, parents=True, exist_ok=True)  # a home the suite accepts whatever the umask
    # A folder the user named is left in place.
    cleanup.callback(lambda: say(f"The sandbox stays at {path}"))
    return path


def _start_server(cleanup: ExitStack) -> RemoteServer:
    from velkor_server import RemoteServer

    server = RemoteServer().start()
    cleanup.callback(_cleanup_step("stop the loopback server", server.stop))
    return server


def _log_in(server_url: str) -> str:
    from velkor_client.remote.endpoints.auth import login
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
    with signals_deferred():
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
    from velkor_client.settings.folders import HOME_ENV
    from velkor_vantel.agent import INTERVAL_ENV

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
    """What the server received from the demo user, asked over HTTP like any other client would
    (the server lists a user's reports to that user only)."""
    from velkor_client.settings.user_settings import get_user_settings

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never via a proxy
    request = urllib.request.Request(f"{server_url}/api/v3/bug-reports", headers=get_user_settings().session_headers())
    with opener.open(request, timeout=10) as response:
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
    status = run(vantel.get_sync_status())
    show(status, render.sync_status(status))

    heading(2, "Starting the sync agent")
    call("await vantel.start_vantel()", "start")
    status = run(vantel.start_vantel())
    show(status, render.sync_status(status))

    heading(3, "Letting the agent work")
    _wait_for_agent(sandbox)

    heading(4, "Sync items")
    call(f"await pelorins.list_pelorins({documents})", f"items {documents}")
    items = run(pelorins.list_pelorins(documents))
    show(items, render.sync_items(items))
    say()
    call(
        f"await pelorins.list_pelorins({documents}, is_synchronized=False)",
        f"items {documents} --not-synchronized",
    )
    items = run(pelorins.list_pelorins(documents, is_synchronized=False))
    show(items, render.sync_items(items))

    heading(5, "Resetting and prioritising the item that failed")
    call(f"await pelorins.reset_sync_item({missing})", f"item {missing} --reset")
    run(pelorins.reset_sync_item(missing))
    call(f"await pelorins.prioritize_sync_item({missing})", f"item {missing} --prioritize")
    run(pelorins.prioritize_sync_item(missing))
    say("The agent tries it again, first in the queue.")
    call(f"await pelorins.get_sync_item({missing})", f"item {missing}")
    item = run(pelorins.get_sync_item(missing))
    show(item, render.sync_item(item))

    heading(6, "A report on that item")
    message = f"The file {MISSING_FILE} never arrives."
    call(f"await pelorins.get_sync_item_error_report({missing}, {message!r})", f"item {missing} --report ...")
    item_report = run(pelorins.get_sync_item_error_report(missing, message))
    show({"report": item_report}, render.indented(item_report.rstrip()))

    heading(7, "The agent's error log")
    call("await vantel.get_sync_errors(limit=5)", "errors --limit 5")
    errors = run(vantel.get_sync_errors(limit=5))
    show(errors, render.sync_errors(errors))
    oldest = errors[-1].id
    call(f"await vantel.set_sync_status_error_viewed({oldest}, True)", f"errors ack {oldest}")
    viewed = run(vantel.set_sync_status_error_viewed(oldest, True))
    show(viewed, render.sync_errors([viewed]))
    call("await vantel.mark_all_sync_status_errors_viewed()", "errors ack --all")
    marked = run(vantel.mark_all_sync_status_errors_viewed())
    show({"marked_viewed": marked}, f"Marked {marked} more error(s) as viewed.")
    call("await vantel.get_sync_errors(viewed=False)", "errors --unread")
    unread = run(vantel.get_sync_errors(viewed=False))
    show(unread, f"Unread errors now: {len(unread)}")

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
    # The token's value stays hidden here, in text and in JSON alike.
    show(
        {**token.model_dump(mode="json"), "api_token": render.hidden(token.api_token)},
        render.created_token(token, reveal=False),
    )
    call("await kestrins.list_kestrins()", "tokens")
    tokens = run(kestrins.list_kestrins())
    show(tokens, render.local_tokens(tokens))
    call(f"await kestrins.check_api_token({token.uid!r})", f"tokens check {token.uid}")
    check = run(kestrins.check_api_token(token.uid))
    show(check, f"valid: {check.valid}")
    call(f"await kestrins.delete_api_token({token.uid!r})", f"tokens delete {token.uid}")
    run(kestrins.delete_api_token(token.uid))
    tokens = run(kestrins.list_kestrins())
    show(tokens, render.local_tokens(tokens))
    call(f"await kestrins.check_api_token({token.uid!r})", f"tokens check {token.uid}")
    try:
        run(kestrins.check_api_token(token.uid))
        raise DemoError("a deleted token was still found locally")
    except VelkorAppError as error:
        say(f"{type(error).__name__}: {error}")

    heading(10, "The agent's log")
    call("logs.get_recent_log_lines(logs.LogService.vantel, 5)", "logs vantel -n 5")
    records = logs.get_recent_log_lines(logs.LogService.vantel, 5)
    show(records, None)  # as text: printed below, record by record
    for number, record in enumerate(records if not _output.as_json else [], 1):
        lines = record.count("\n") + 1
        say(f"--- record {number} of {len(records)} ({lines} line{'s' if lines > 1 else ''}) ---")
        say(record)
    if any("\n" in record for record in records):
        say("---")
        say("A record of several lines is one record: a failed item's traceback stays with its line.")

    heading(11, "Stopping the sync agent")
    call("await vantel.stop_vantel()", "stop")
    status = run(vantel.stop_vantel())
    show(status, render.sync_status(status))


def _clean_up(cleanup: ExitStack) -> None:
    """Undoes the setup; a second interrupt or a reader gone meanwhile cannot cut it short."""
    with signals_ignored():
        try:
            heading(None, "Cleaning up")
        except OSError:  # the pipe was closed, or the terminal hung up: carry on silently
            silence_stdout()
        cleanup.close()
        say("Stopped everything the demo started.")
        _output.flush_step()


def run_demo(home: str | None = None, keep: bool = False, as_json: bool = False) -> int:
    """Sets up a sandbox, walks through every module, and undoes it all; the exit status."""
    _output.as_json = as_json
    cleanup = ExitStack()
    status = 0
    try:
        walk_through(set_up(cleanup, home, keep))
    except KeyboardInterrupt:
        say()
        say("Interrupted.")
        status = INTERRUPTED
    except BrokenPipeError:
        silence_stdout()  # nobody reads any more; the cleanup runs all the same
        status = BROKEN_PIPE
    except DemoError as error:
        print(f"velkor: error: the demo stopped: {error}", file=sys.stderr, flush=True)
        status = 1
    finally:
        _clean_up(cleanup)
    if status == 0:
        say()
        say("The demo is complete.")
        _output.flush_step()
    return status
