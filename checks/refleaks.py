"""Reference-leak hunt over every public operation of the four extension modules.

Run with a debug interpreter (one that has sys.gettotalrefcount), with the package installed
and its modules compiled against the debug headers: `./dev refleaks`.

It works the way CPython's own test runner hunts leaks (`-R`): each case is run a few times to
warm caches up, then run again and again, and after each run the interpreter's total reference
count and its number of allocated memory blocks are read after a full collection. A leak is a
delta that stays positive in every measured run; a one-off allocation (a cache filling, an
interned string) shows up once and then stops. Each run calls the case many times, so one
reference lost per call shows as a delta of that many.

The operations run against small fakes bound in place of the outside names of each module (the
modules look every outside name up in their namespace at each use), so no process, server or
database is needed; the log reader reads real files in a temporary folder. The store and the
services are the contract tests' fakes (tests/fakes.py), suspending where a real store waits.
Every case checks that it went the way it should (the result, or the error class), so a case
cannot quietly take another path. The fakes keep no history: anything that grew from call to
call would read as a leak.

Exit status: 0 when no leak is found, 1 when one is, when a case went another way than it should
or when the total drifted down in every run (references counted outside the interpreter's total,
which could hide a leak), 2 when the check cannot run.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import gc
import inspect
import io
import linecache
import os
import re
import sys
import tempfile
import time
import traceback
import types
import typing
import weakref
import warnings
from pathlib import Path

# The contract tests' fakes, bound here too (with logs that keep nothing).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes import Service, Sessions, no_history, service_module, status_record, store_calls  # noqa: E402
from fakes.kestrins import World  # noqa: E402
from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus
from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus, SyncSourceStatus

from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel

WARMUPS = 3
RUNS = 6
CALLS_PER_RUN = 12


# ---------------------------------------------------------------------------
# Running coroutines without an event loop


def run(coroutine):
    """Drives a coroutine to its end by hand; its result, or what it raised."""
    try:
        while True:
            coroutine.send(None)
    except StopIteration as stop:
        return stop.value


def advance(coroutine, suspensions):
    """Lets a coroutine reach its `suspensions`-th suspension and leaves it there."""
    for _ in range(suspensions):
        coroutine.send(None)
    return coroutine


class WrongOutcome(AssertionError):
    """A case did not go the way it is meant to: the check itself is wrong, not a leak."""


def expect_error(error_class, call, *args, **kwargs):
    """Runs call(*args, **kwargs) (driving the coroutine it returns, if any) and checks that it
    raises `error_class`."""
    try:
        result = call(*args, **kwargs)
        if hasattr(result, "__await__"):
            result = run(result)
    except error_class:
        return
    except BaseException as other:  # noqa: BLE001 - reported as the wrong outcome
        raise WrongOutcome(f"expected {error_class.__name__}, got {other!r}") from other
    raise WrongOutcome(f"expected {error_class.__name__}, got the result {result!r}")


def expect(value, wanted):
    if value != wanted:
        raise WrongOutcome(f"expected {wanted!r}, got {value!r}")
    return value


class StoreError(Exception):
    """What a failing fake raises; a fresh instance each time, so no traceback piles up."""


class Interrupt(BaseException):
    """An error outside the Exception family, which the modules never map or swallow."""


# ---------------------------------------------------------------------------
# Cases


class Case(typing.NamedTuple):
    module: str
    name: str
    call: typing.Callable[[], None]


CASES: list[Case] = []


def case(module, name):
    def register(call):
        CASES.append(Case(module, name, call))
        return call

    return register


@contextlib.contextmanager
def rebound(module, **fakes):
    """Binds the fakes in the module namespace for the duration, then puts the originals back."""
    missing = [name for name in fakes if not hasattr(module, name)]
    if missing:
        raise WrongOutcome(f"{module.__name__} binds no {missing}")
    originals = {name: getattr(module, name) for name in fakes}
    for name, fake in fakes.items():
        setattr(module, name, fake)
    try:
        yield
    finally:
        for name, original in originals.items():
            setattr(module, name, original)


# -- the sync agent's store, shared by vantel and pelorins

LOG = no_history()
SESSIONS = Sessions(LOG, opened=no_history(), suspends=True)
STATUS_STORE = store_calls(
    LOG,
    (
        "get_status",
        "update_status",
        "read_sync_status_errors",
        "set_sync_status_error_viewed",
        "mark_all_sync_status_errors_viewed",
    ),
    suspends=True,
)
ITEM_STORE = store_calls(LOG, ("list_pelorins", "read_sync_item", "update_sync_item"), suspends=True)
SOURCE_STORE = store_calls(LOG, ("read_sync_source",), suspends=True)
STORE_CALLS = [call for store in (STATUS_STORE, ITEM_STORE, SOURCE_STORE) for call in vars(store).values()]


def store_fails(error_class=StoreError):
    """Every store operation raises `error_class` (a fresh instance each time)."""
    for call in STORE_CALLS:
        call.error = error_class


def store_setting():
    store_fails(None)
    SESSIONS.suppress = False
    SESSIONS.exit_suspends = True


# The application's response models are pydantic models, and pydantic's core is a release build
# whose reference counting the debug interpreter does not see: its objects would shift the total
# either way. The models are stood in for by plain classes, as in the contract tests.
class Model:
    """A response model class: model_validate gives the record back as the model."""

    @staticmethod
    def model_validate(record):
        return record


# -- vantel


AGENT_SERVICE, API_SERVICE = Service(LOG, "agent"), Service(LOG, "api")
AGENT, SYNC_API = service_module(AGENT_SERVICE), service_module(API_SERVICE)
REPORTS = types.SimpleNamespace(fail=None)


def error_record(number):
    return types.SimpleNamespace(
        id=number, timestamp="2026-03-04T05:06:07", message=f"error {number}", source="lab", viewed=False
    )


def report_bug(bug_report):
    if REPORTS.fail:
        raise REPORTS.fail("the report was not sent")
    return {"id": 1}


def vantel_world():
    return rebound(
        vantel,
        get_db_session_context=SESSIONS,
        crud_sync_status=STATUS_STORE,
        vantel=AGENT,
        sync_api=SYNC_API,
        report_bug=report_bug,
        SyncStatusReadV1=types.SimpleNamespace,
        SyncStatusErrors=Model,
        BugReportCreateV3=dict,
    )


def setting(agent=RunningStatus.RUNNING, installed=True, loop=SyncLoopStatus.RUNNING, enabled=True):
    store_setting()
    REPORTS.fail = None
    for service in (AGENT_SERVICE, API_SERVICE):
        service.get_error = service.start_error = service.stop_error = None
    AGENT_SERVICE.set(
        InstallationStatus.INSTALLED if installed else InstallationStatus.NOT_INSTALLED,
        agent,
        EnablementStatus.ENABLED if enabled else EnablementStatus.DISABLED,
    )
    API_SERVICE.set(InstallationStatus.INSTALLED, RunningStatus.STOPPED)
    STATUS_STORE.get_status.result = STATUS_STORE.update_status.result = status_record(loop, 7)
    STATUS_STORE.read_sync_status_errors.result = [error_record(1), error_record(2)]
    STATUS_STORE.set_sync_status_error_viewed.result = error_record(4)
    STATUS_STORE.mark_all_sync_status_errors_viewed.result = 3


def service_fails(service, error_class):
    service.start_error = service.stop_error = error_class


@case("vantel", "get_sync_status, agent running and stopped")
def _():
    from velkor_api.app.schemas.sync.sync_status import SyncAgentStatus

    setting()
    expect(run(vantel.get_sync_status()).vantel_status, SyncAgentStatus.RUNNING)
    setting(agent=RunningStatus.STOPPED)
    expect(run(vantel.get_sync_status()).vantel_status, SyncAgentStatus.UNAVAILABLE)


@case("vantel", "get_sync_status, store error")
def _():
    setting()
    store_fails()
    expect_error(StoreError, vantel.get_sync_status)


@case("vantel", "get_sync_status, error suppressed by the session exit")
def _():
    setting()
    store_fails()
    SESSIONS.suppress = True
    expect(run(vantel.get_sync_status()), None)


@case("vantel", "get_sync_status awaited from a Python coroutine")
def _():
    setting()

    async def caller():
        return await vantel.get_sync_status()

    expect(run(caller()).sync_iteration_count, 7)


@case("vantel", "_get_service_status_safe, every state and a dropped error")
def _():
    from velkor_api.app.schemas.sync.sync_status import ServiceStatus

    setting()
    expect(vantel._get_service_status_safe(AGENT), ServiceStatus.RUNNING)
    setting(agent=RunningStatus.STOPPED)
    expect(vantel._get_service_status_safe(AGENT), ServiceStatus.NOT_RUNNING)
    setting(agent=RunningStatus.STOPPED, enabled=False)
    expect(vantel._get_service_status_safe(AGENT), ServiceStatus.NOT_ENABLED)
    setting(installed=False)
    expect(vantel._get_service_status_safe(AGENT), ServiceStatus.NOT_INSTALLED)
    AGENT_SERVICE.get_error = StoreError
    expect(vantel._get_service_status_safe(AGENT), ServiceStatus.NOT_INSTALLED)
    AGENT_SERVICE.get_error = Interrupt
    expect_error(Interrupt, vantel._get_service_status_safe, AGENT)


@case("vantel", "_create_response")
def _():
    setting()
    expect(vantel._create_response(STATUS_STORE.get_status.result).sync_iteration_count, 7)
    expect_error(AttributeError, vantel._create_response, object())


@case("vantel", "start_vantel, started and refused")
def _():
    from velkor_api.app.exceptions.sync.vantel_handler import (
        SyncAgentAlreadyRunningError,
        SyncAgentNotInstalledError,
    )

    setting(agent=RunningStatus.STOPPED)
    run(vantel.start_vantel())
    setting(loop=SyncLoopStatus.STOPPED)  # running service, stopped loop: the loop is started
    run(vantel.start_vantel())
    setting()
    expect_error(SyncAgentAlreadyRunningError, vantel.start_vantel)
    setting(installed=False)
    expect_error(SyncAgentNotInstalledError, vantel.start_vantel)


@case("vantel", "start_vantel, service manager and store errors")
def _():
    setting(agent=RunningStatus.STOPPED)
    service_fails(AGENT_SERVICE, StoreError)
    expect_error(StoreError, vantel.start_vantel)
    setting(agent=RunningStatus.STOPPED)
    store_fails()
    expect_error(StoreError, vantel.start_vantel)
    SESSIONS.suppress = True
    expect(run(vantel.start_vantel()), None)


@case("vantel", "stop_vantel, stopped and refused")
def _():
    from velkor_api.app.exceptions.sync.vantel_handler import SyncAgentAlreadyStoppedError

    setting()
    run(vantel.stop_vantel())
    setting(agent=RunningStatus.STOPPED)
    expect_error(SyncAgentAlreadyStoppedError, vantel.stop_vantel)
    setting()
    service_fails(AGENT_SERVICE, StoreError)
    expect_error(StoreError, vantel.stop_vantel)


@case("vantel", "get_sync_errors and its argument errors")
def _():
    setting()
    expect(len(run(vantel.get_sync_errors(5, 0, True))), 2)
    expect(len(run(vantel.get_sync_errors(limit=5.0, viewed=None))), 2)
    expect_error(TypeError, vantel.get_sync_errors, "5")
    expect_error(TypeError, vantel.get_sync_errors, viewed=1)
    expect_error(TypeError, vantel.get_sync_errors, 1, 2, 3, 4)
    expect_error(TypeError, vantel.get_sync_errors, unknown=1)
    expect_error(TypeError, vantel.get_sync_errors, 1, limit=2)
    store_fails()
    expect_error(StoreError, vantel.get_sync_errors)


class RecordNotFound(SyncStatusErrorRecordNotFoundError):
    """The store's refusal of an unknown error record, made fresh by each raise."""

    def __init__(self):
        super().__init__("Sync-status error record 4 not found")


@case("vantel", "set_sync_status_error_viewed, found and not found")
def _():
    setting()
    expect(run(vantel.set_sync_status_error_viewed(4, 1)).id, 4)
    expect_error(TypeError, vantel.set_sync_status_error_viewed, 4)
    store_fails(RecordNotFound)
    expect_error(SyncStatusErrorRecordNotFoundError, vantel.set_sync_status_error_viewed, 4, False)


@case("vantel", "mark_all_sync_status_errors_viewed, counts good and bad")
def _():
    setting()
    expect(run(vantel.mark_all_sync_status_errors_viewed()), 3)
    STATUS_STORE.mark_all_sync_status_errors_viewed.result = 2.0
    expect(run(vantel.mark_all_sync_status_errors_viewed()), 2)
    STATUS_STORE.mark_all_sync_status_errors_viewed.result = "three"
    expect_error(TypeError, vantel.mark_all_sync_status_errors_viewed)


@case("vantel", "reports: generated, fetched, sent and failing to send")
def _():
    setting()
    expect(type(run(vantel.generate_vantel_report("why"))), str)
    expect(type(run(vantel.get_vantel_error_report("why"))), str)
    expect(run(vantel.report_vantel("why")), None)
    REPORTS.fail = ConnectionError
    expect_error(ConnectionError, vantel.report_vantel, "why")
    expect_error(TypeError, vantel.generate_vantel_report, b"why")
    REPORTS.fail = None
    store_fails()
    expect_error(StoreError, vantel.report_vantel, "why")


@case("vantel", "throw() into a suspended coroutine")
def _():
    setting()
    coroutine = advance(vantel.get_sync_status(), 2)  # in the store's get_status
    coroutine.throw(StoreError("thrown in"))  # the session's exit suspends
    expect_error(StoreError, run, coroutine)
    coroutine = advance(vantel.generate_vantel_report("why"), 3)  # in the first session's exit
    expect_error(Interrupt, coroutine.throw, Interrupt)
    expect_error(RuntimeError, coroutine.send, None)  # it is finished


@case("vantel", "close() of a suspended coroutine")
def _():
    setting()
    SESSIONS.exit_suspends = False
    coroutine = advance(vantel.get_sync_status(), 2)
    expect(coroutine.close(), None)
    expect(coroutine.cr_suspended, False)
    SESSIONS.exit_suspends = True  # an exit that awaits: the host's "ignored GeneratorExit"
    coroutine = advance(vantel.get_sync_status(), 2)
    expect_error(RuntimeError, coroutine.close)
    expect_error(GeneratorExit, run, coroutine)


@case("vantel", "coroutines never awaited, and dropped while suspended")
def _():
    setting()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vantel.get_sync_status()
        gc.collect()
    expect([str(w.message) for w in caught], ["coroutine 'get_sync_status' was never awaited"])
    SESSIONS.exit_suspends = False
    advance(vantel.start_vantel(), 2)  # closed by its finalizer


@case("vantel", "on an asyncio event loop")
def _():
    setting()
    EVENT_LOOP.run_until_complete(vantel.get_sync_status())
    store_fails()
    with contextlib.suppress(StoreError):
        EVENT_LOOP.run_until_complete(vantel.get_sync_status())


class PendingSession:
    """A session whose entry waits for a future that never resolves."""

    async def __aenter__(self):
        await asyncio.get_running_loop().create_future()

    async def __aexit__(self, error_type, error, traceback):
        return False


@contextlib.contextmanager
def loop_with_sessions(session_class):
    """A new event loop, quiet about tasks dropped while pending ("Task was destroyed but it is
    pending!"), with vantel's store sessions made by `session_class` meanwhile."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)
    vantel.get_db_session_context = session_class
    try:
        yield loop
    finally:
        vantel.get_db_session_context = SESSIONS
        loop.close()


@case("vantel", "a task abandoned while it waits (a cycle for the collector)")
def _():
    setting()
    with loop_with_sessions(PendingSession) as loop:
        task = loop.create_task(vantel.get_sync_status())
        loop.run_until_complete(asyncio.sleep(0))
        expect(task.done(), False)


# -- pelorins


ITEM = types.SimpleNamespace()


def pelorins_setting():
    store_setting()
    REPORTS.fail = None
    ITEM.record = types.SimpleNamespace(
        sync_source_id=3,
        id=99,
        dataIdentifier="plates/a.tif",
        datasetUUID="6d3e",
        syncPriority=2.5,
        hasPriority=False,
        attempts=2,
        status=SyncItemStatus.ERROR,
        last_update=None,
        sync_record=["first line", "second line"],
    )
    ITEM.source = types.SimpleNamespace(
        name="Lab folder",
        connector="local_folder",
        status=SyncSourceStatus.ACTIVE,
        owner=None,
        default_scope="lab",
        config_data={"path": "/data"},
    )
    ITEM_STORE.list_pelorins.result = [ITEM.record, ITEM.record]
    ITEM_STORE.read_sync_item.result = ITEM_STORE.update_sync_item.result = ITEM.record
    SOURCE_STORE.read_sync_source.result = ITEM.source
    ITEM.connectors = {"local_folder": {"name": "local_folder"}}
    ITEM.template = "{message} {sync_item_id} {status} {connector_info} {logs}"


def pelorins_world():
    return rebound(
        pelorins,
        get_db_session_context=SESSIONS,
        crud_pelorins=ITEM_STORE,
        crud_sync_sources=SOURCE_STORE,
        get_sync_connectors=lambda: ITEM.connectors,
        SyncItemReadSummaryV1=Model,
        SyncItemReadV1=Model,
        ConnectorRead=Model,
        REPORT_TEMPLATE_SYNC_ITEM=types.SimpleNamespace(format=lambda **fields: ITEM.template.format(**fields)),
        format_connector_info=lambda connector: str(connector),
        format_sync_record_logs=lambda lines: "\n".join(lines),
        report_bug=report_bug,
        BugReportCreateV3=dict,
    )


@case("pelorins", "list_pelorins and its argument errors")
def _():
    pelorins_setting()
    expect(len(run(pelorins.list_pelorins(3, True, None, "lab", "plates", None, None, 0, 10))), 2)
    expect(len(run(pelorins.list_pelorins(source_id=3.0, limit=True))), 2)
    expect_error(TypeError, pelorins.list_pelorins, "3")
    expect_error(TypeError, pelorins.list_pelorins, 3, is_synchronized=1)
    expect_error(TypeError, pelorins.list_pelorins, 3, scope_identifier=b"lab")
    expect_error(TypeError, pelorins.list_pelorins, 3, offset=None)
    expect_error(TypeError, pelorins.list_pelorins)
    expect_error(TypeError, pelorins.list_pelorins, 3, source_id=3)
    store_fails()
    expect_error(StoreError, pelorins.list_pelorins, 3)


@case("pelorins", "get, reset and prioritise a sync item")
def _():
    pelorins_setting()
    expect(run(pelorins.get_sync_item(99)).id, 99)
    expect(run(pelorins.reset_sync_item(99)), None)
    expect(run(pelorins.prioritize_sync_item(99)), None)
    expect_error(TypeError, pelorins.get_sync_item, "99")
    store_fails()
    for operation in (pelorins.get_sync_item, pelorins.reset_sync_item, pelorins.prioritize_sync_item):
        expect_error(StoreError, operation, 99)
    SESSIONS.suppress = True
    expect(run(pelorins.get_sync_item(99)), None)


@case("pelorins", "reports: generated, fetched, sent and failing")
def _():
    pelorins_setting()
    report = run(pelorins.generate_sync_item_report(99, "why"))
    expect(report, "why 99 error {'name': 'local_folder'} first line\nsecond line")
    ITEM.connectors = {}  # no such connector: reported as None
    expect(run(pelorins.get_sync_item_error_report(99, "why")), "why 99 error None first line\nsecond line")
    expect(run(pelorins.report_sync_item(99, "why")), None)
    REPORTS.fail = ConnectionError
    expect_error(ConnectionError, pelorins.report_sync_item, 99, "why")
    expect_error(TypeError, pelorins.generate_sync_item_report, 99, None)
    ITEM.template = types.SimpleNamespace(format=lambda **fields: 42)  # a report that is no text
    expect_error(TypeError, pelorins.generate_sync_item_report, 99, "why")
    store_fails()
    expect_error(StoreError, pelorins.generate_sync_item_report, 99, "why")


@case("pelorins", "throw() and close() into a suspended coroutine")
def _():
    pelorins_setting()
    coroutine = advance(pelorins.generate_sync_item_report(99, "why"), 3)  # in read_sync_source
    coroutine.throw(StoreError("thrown in"))
    expect_error(StoreError, run, coroutine)
    SESSIONS.exit_suspends = False
    coroutine = advance(pelorins.list_pelorins(3), 2)
    expect(coroutine.close(), None)
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        pelorins.reset_sync_item(99)  # never awaited


# -- kestrins


KESTRINS = World(log=no_history(), sessions=no_history())


def kestrins_setting(**failures):
    """The world of the tests with these failures (the name of a fake: the error class to raise)."""
    KESTRINS.reset()
    KESTRINS.failures.update(failures)
    KESTRINS.user("bob", {}, firstname=None, lastname="")
    KESTRINS.user("sub-ada", KESTRINS.token("uid-1"))


def kestrins_world():
    from velkor_client.exceptions import APIKeyInvalidException

    return rebound(kestrins, **KESTRINS.fakes(), APIKeyInvalidException=APIKeyInvalidException)


@case("kestrins", "create_api_token, created and refused")
def _():
    from velkor_api.app.exceptions.auth.general_handler import NoUserLoggedInError
    from velkor_api.app.exceptions.auth.local.kestrins_handler import UserAlreadyHasTokenError

    kestrins_setting()
    expect(run(kestrins.create_api_token()).uid, "uid-new")
    expect(run(kestrins.create_api_token("named")).server_url, "https://server.test")
    expect_error(TypeError, kestrins.create_api_token, 5)
    expect_error(TypeError, kestrins.create_api_token, None, None)
    KESTRINS.existing_token = "an existing token"
    expect_error(UserAlreadyHasTokenError, kestrins.create_api_token)
    KESTRINS.settings.server_url = ""
    expect_error(NoUserLoggedInError, kestrins.create_api_token)
    KESTRINS.settings.user_sub = None
    expect_error(NoUserLoggedInError, kestrins.create_api_token)


@case("kestrins", "create_api_token, remote failures mapped and passed on")
def _():
    from velkor_api.app.exceptions.general_handler import ServerOperationError, ServerUnreachableError

    for failure, outcome in (
        (ConnectionRefusedError, ServerUnreachableError),
        (ValueError, ServerOperationError),
        (Interrupt, Interrupt),
    ):
        kestrins_setting(api_token_create=failure)
        expect_error(outcome, kestrins.create_api_token)
    kestrins_setting(store_API_token=StoreError)
    expect_error(StoreError, kestrins.create_api_token)


@case("kestrins", "list_kestrins, listed, failing and suppressed")
def _():
    kestrins_setting()
    listing = run(kestrins.list_kestrins())
    expect([entry.user_name for entry in listing], ["", "Ada Lovelace"])
    KESTRINS.failures["session.scalars"] = StoreError
    expect_error(StoreError, kestrins.list_kestrins)
    KESTRINS.suppress = True
    expect(run(kestrins.list_kestrins()), None)
    expect_error(TypeError, kestrins.list_kestrins, 1)


@case("kestrins", "delete_api_token, deleted, unknown and failing")
def _():
    from velkor_api.app.exceptions.auth.local.kestrins_handler import TokenNotFoundError
    from velkor_api.app.exceptions.general_handler import ServerOperationError, ServerUnreachableError

    kestrins_setting()
    expect(run(kestrins.delete_api_token("uid-1")), None)
    expect_error(TokenNotFoundError, kestrins.delete_api_token, "uid-9")
    expect_error(TypeError, kestrins.delete_api_token, None)
    kestrins_setting(api_token_delete=ConnectionError)
    expect_error(ServerUnreachableError, kestrins.delete_api_token, "uid-1")
    kestrins_setting(api_token_delete=KeyError)
    expect_error(ServerOperationError, kestrins.delete_api_token, "uid-1")
    kestrins_setting(**{"dao_api_token.delete": StoreError})
    expect_error(StoreError, kestrins.delete_api_token, "uid-1")


@case("kestrins", "check_api_token, valid, invalid, unreachable and unknown")
def _():
    from velkor_client.exceptions import APIKeyInvalidException

    from velkor_api.app.exceptions.auth.local.kestrins_handler import TokenNotFoundError
    from velkor_api.app.exceptions.general_handler import ServerUnreachableError

    kestrins_setting()
    expect(run(kestrins.check_api_token("uid-1")).valid, True)
    expect_error(TokenNotFoundError, kestrins.check_api_token, "uid-9")
    kestrins_setting(test_api_token=APIKeyInvalidException)
    expect(run(kestrins.check_api_token("uid-1")).valid, False)
    kestrins_setting(test_api_token=TimeoutError)
    expect_error(ServerUnreachableError, kestrins.check_api_token, "uid-1")
    kestrins_setting(test_api_token=Interrupt)
    expect_error(Interrupt, kestrins.check_api_token, "uid-1")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        kestrins.check_api_token("uid-1")  # never awaited


# -- logs

LOG_DIR = Path(tempfile.mkdtemp(prefix="velkor-refleaks-"))
RECORDS = "2026-03-04 05:06:07,001 first\n  continued\n2026-03-04 05:06:08,002 second\nno stamp\n"


def write_logs():
    (LOG_DIR / "api.log.1").write_text(RECORDS, encoding="utf-8")
    (LOG_DIR / "api.log").write_text(RECORDS.replace("first", "third"), encoding="utf-8")
    (LOG_DIR / "vantel.log").unlink(missing_ok=True)


class OtherDeque(__import__("collections").deque):
    """Not the module's own deque: rebinding it sends the reading down the general path."""


def logs_world():
    return rebound(logs, get_log_dir=lambda: str(LOG_DIR))


@case("logs", "get_recent_log_lines, native reader")
def _():
    write_logs()
    expect(len(logs.get_recent_log_lines(logs.LogService.api, 3)), 3)
    expect(len(logs.get_recent_log_lines("api", -1)), 4)
    expect(logs.get_recent_log_lines(logs.LogService.api, 0), [])
    expect(len(logs.get_recent_log_lines(logs.LogService.api, 2.0)), 2)


@case("logs", "get_recent_log_lines, general path")
def _():
    write_logs()
    original, logs.deque = logs.deque, OtherDeque
    try:
        expect(len(logs.get_recent_log_lines(logs.LogService.api, 3)), 3)
        expect(len(logs.get_recent_log_lines(logs.LogService.api, -1)), 4)
    finally:
        logs.deque = original


@case("logs", "get_recent_log_lines, refusals and argument errors")
def _():
    from velkor_api.app.exceptions.admin.logs_handler import LogFileNotFoundError

    write_logs()
    expect_error(LogFileNotFoundError, logs.get_recent_log_lines, logs.LogService.vantel, 3)
    expect_error(KeyError, logs.get_recent_log_lines, "nothing", 3)
    expect_error(TypeError, logs.get_recent_log_lines, logs.LogService.api, "3")
    expect_error(TypeError, logs.get_recent_log_lines, logs.LogService.api)
    expect_error(TypeError, logs.get_recent_log_lines, logs.LogService.api, 3, n=3)
    expect_error(OverflowError, logs.get_recent_log_lines, logs.LogService.api, 2**70)


@case("logs", "a log that is not a regular file: refused before it is opened")
def _():
    from velkor_api.app.exceptions.admin.logs_handler import LogFileNotFoundError

    write_logs()
    fifo = LOG_DIR / "vantel.log"
    os.mkfifo(fifo)
    try:
        expect_error(LogFileNotFoundError, logs.get_recent_log_lines, logs.LogService.vantel, 3)
        expect_error(LogFileNotFoundError, list, logs._iter_rotated_and_current(fifo))
        (LOG_DIR / "api.log.1").unlink()
        os.mkfifo(LOG_DIR / "api.log.1")
        expect_error(LogFileNotFoundError, logs.get_recent_log_lines, logs.LogService.api, -1)
    finally:
        fifo.unlink()
        (LOG_DIR / "api.log.1").unlink()


@case("logs", "generators: read through, closed early, thrown into")
def _():
    write_logs()
    lines = list(logs._iter_rotated_and_current(LOG_DIR / "api.log"))
    expect(len(lines), 8)
    expect(len(list(logs._iter_log_records(lines))), 4)
    expect(list(logs._iter_log_records([])), [])
    reader = logs._iter_rotated_and_current(LOG_DIR / "api.log")
    next(reader)  # the backup is open
    reader.close()
    reader = logs._iter_rotated_and_current(LOG_DIR / "api.log")
    next(reader)
    expect_error(StoreError, reader.throw, StoreError("thrown in"))
    records = logs._iter_log_records(iter(lines))
    next(records)
    del records  # dropped while suspended: closed by its finalizer
    records = logs._iter_log_records(lines)
    next(records)
    expect_error(StoreError, records.throw, StoreError)
    expect_error(FileNotFoundError, list, logs._iter_rotated_and_current(LOG_DIR / "vantel.log"))
    expect_error(AttributeError, list, logs._iter_log_records([1]))
    expect_error(TypeError, logs._iter_log_records)


# -- what every module shares: its function, coroutine and generator objects


@case("vantel", "introspection of functions, coroutines and generators")
def _():
    setting()
    for module in (vantel, pelorins, kestrins, logs):
        for value in list(vars(module).values()):
            if type(value).__name__ == "function" and type(value).__module__ == "velkor_api":
                value.__signature__, repr(value), value.__annotations__, value.__defaults__
    coroutine = advance(vantel.get_sync_status(), 1)
    expect((coroutine.cr_running, coroutine.cr_suspended), (False, True))
    expect(coroutine.cr_frame.f_code is coroutine.cr_code, True)
    expect(coroutine.cr_await is not None, True)
    coroutine.__name__ = "renamed"
    expect_error(TypeError, setattr, coroutine, "__qualname__", None)
    expect(repr(coroutine).startswith("<coroutine object get_sync_status at"), True)
    run(coroutine)
    records = logs._iter_log_records([])
    expect((records.gi_running, records.gi_yieldfrom, records.__name__), (False, None, "_iter_log_records"))
    repr(records)
    expect_error(TypeError, records.send, 1)  # not yet started
    expect_error(TypeError, records.throw, 1)


@case("vantel", "frames, code objects, task stacks and tracebacks")
def _():
    setting()
    for function in (vantel.get_sync_status, logs._iter_log_records, vantel._create_response):
        inspect.iscoroutinefunction(functools.partial(function)), inspect.isroutine(function)
        inspect.signature(function), function.__code__.co_varnames
    expect(inspect.getcoroutinestate(created := vantel.get_sync_status()), inspect.CORO_CREATED)
    created.cr_frame.f_lineno, created.close()
    depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(3)
    try:
        tracked = vantel.get_sync_status()
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)
    expect(len(tracked.cr_origin) > 0, True)
    tracked.close()
    with loop_with_sessions(PendingSession) as loop:
        task = loop.create_task(vantel.get_sync_status())
        loop.run_until_complete(asyncio.sleep(0))
        expect([frame.f_code.co_name for frame in task.get_stack()], ["get_sync_status"])
        task.print_stack(file=io.StringIO())
        task.cancel()
        loop.run_until_complete(asyncio.sleep(0))
    store_fails()
    try:
        run(vantel.get_sync_status())
    except StoreError as error:
        expect("vantel.cpp" in "".join(traceback.format_exception(error)), True)


@case("vantel", "StopIteration thrown into a body never run, a second awaiter, a bad error class")
def _():
    setting()
    expect_error(RuntimeError, vantel.get_sync_status().throw, StopIteration("s"))
    expect_error(RuntimeError, logs._iter_log_records([]).throw, StopIteration("s"))
    coroutine = advance(vantel.get_sync_status(), 1)

    async def second():
        return await coroutine

    expect_error(RuntimeError, run, second())
    run(coroutine)
    setting(installed=False)
    error_class = vantel.SyncAgentNotInstalledError
    vantel.SyncAgentNotInstalledError = lambda message: 10**40
    try:
        expect_error(TypeError, vantel.start_vantel)
    finally:
        vantel.SyncAgentNotInstalledError = error_class


class TaskHoldingSession:
    """A session that holds the task it runs in and waits for ever: a cycle through the body."""

    async def __aenter__(self):
        self.task = asyncio.current_task()
        await asyncio.get_running_loop().create_future()

    async def __aexit__(self, error_type, error, traceback):
        return False


@case("vantel", "tasks and generators in cycles through what their bodies hold")
def _():
    setting()
    with loop_with_sessions(TaskHoldingSession) as loop:
        task = loop.create_task(vantel.get_sync_status())
        loop.run_until_complete(asyncio.sleep(0))
        alive = weakref.ref(task)
        del task
        gc.collect()
        expect(alive(), None)

    class Source:
        def __iter__(self):
            return self

        def __next__(self):
            return "line\n"

    source = Source()
    source.generator = logs._iter_log_records(source)
    alive = weakref.ref(source.generator)
    del source
    gc.collect()
    expect(alive(), None)


# ---------------------------------------------------------------------------
# Measuring


def cleanup():
    """What the host's test runner clears between runs, so caches do not read as leaks."""
    re.purge()
    linecache.clearcache()
    for clear in getattr(typing, "_cleanups", ()):
        clear()
    sys._clear_type_cache()
    gc.collect()
    gc.collect()


class Finding(typing.NamedTuple):
    case: Case
    references: list[int]
    blocks: list[int]


def measure(item, calls_per_run):
    """Runs one case WARMUPS + RUNS times; the reference and block deltas of the measured runs."""
    # Filled in place, not appended to: a growing list would itself read as a leak.
    references, blocks = [0] * (WARMUPS + RUNS), [0] * (WARMUPS + RUNS)
    cleanup()
    before_references, before_blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for number in range(WARMUPS + RUNS):
        for _ in range(calls_per_run):
            item.call()
        cleanup()
        after_references, after_blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        references[number] = after_references - before_references
        blocks[number] = after_blocks - before_blocks
        before_references, before_blocks = after_references, after_blocks
    return references[WARMUPS:], blocks[WARMUPS:]


MODULES = {"vantel": vantel, "pelorins": pelorins, "kestrins": kestrins, "logs": logs}


def operation_calls(item):
    """How many calls of the module's operations one call of the case makes (sibling calls
    included): counted once, in a run of its own, through counting wrappers bound in place of
    the operations."""
    module = MODULES[item.module]
    count = [0]

    def counting(operation):
        def call(*args, **kwargs):
            count[0] += 1
            return operation(*args, **kwargs)

        return call

    names = [
        name
        for name, value in vars(module).items()
        if type(value).__name__ == "function" and type(value).__module__ == "velkor_api"
    ]
    if module is logs and "get_recent_log_lines" in item.name:
        # get_recent_log_lines reads natively only while its generators are its own: wrapping
        # them would send it down the general path. Their calls from it go uncounted.
        names = ["get_recent_log_lines"]
    with rebound(module, **{name: counting(getattr(module, name)) for name in names}):
        item.call()
    return count[0]


def leaks(deltas):
    # A delta in every measured run, as the host's own runner decides.
    return all(delta >= 1 for delta in deltas)


def drifts(deltas):
    # The total falling in every run cannot come from freed objects: references are being
    # counted outside the interpreter's total (a module built without the debug headers, or a
    # release-built extension at work), and then a leak could hide in the drift.
    return all(delta <= -1 for delta in deltas)


WORLDS = {"vantel": vantel_world, "pelorins": pelorins_world, "kestrins": kestrins_world, "logs": logs_world}
EVENT_LOOP = None


def main(argv=None):
    global EVENT_LOOP
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", dest="match", help="only the cases whose module or name contains this text")
    parser.add_argument("--calls", type=int, default=CALLS_PER_RUN, help="calls of each case per run")
    options = parser.parse_args(argv)
    if not hasattr(sys, "gettotalrefcount"):
        print("refleaks: needs a debug interpreter (python3.11-dbg): sys.gettotalrefcount is missing", file=sys.stderr)
        return 2

    started = time.monotonic()
    EVENT_LOOP = asyncio.new_event_loop()
    selected = [c for c in CASES if not options.match or options.match in f"{c.module}: {c.name}"]
    findings, wrong, calls = [], 0, 0
    try:
        for item in selected:
            try:
                with WORLDS[item.module]():
                    per_call = operation_calls(item)
                    references, blocks = measure(item, options.calls)
            except WrongOutcome as failure:
                wrong += 1
                print(f"WRONG {item.module}: {item.name}: {failure}", flush=True)
                continue
            calls += (WARMUPS + RUNS) * options.calls * per_call
            leaked = leaks(references) or leaks(blocks)
            drifted = drifts(references)
            mark = "LEAK" if leaked else "DRIFT" if drifted else "ok  "
            print(f"{mark} {item.module}: {item.name}  refs {references}  blocks {blocks}", flush=True)
            if leaked:
                findings.append(Finding(item, references, blocks))
            elif drifted:
                wrong += 1
    finally:
        EVENT_LOOP.close()
        for path in LOG_DIR.iterdir():
            path.unlink()
        LOG_DIR.rmdir()
    seconds = time.monotonic() - started
    print(
        f"refleaks: {len(selected)} cases, {calls} calls of the modules' operations "
        f"({WARMUPS} warm-up and {RUNS} measured runs of each case, {options.calls} times each), "
        f"{len(findings)} leaks found, {seconds:.1f} s"
        + (f"; {wrong} cases went another way than they should or drifted" if wrong else "")
    )
    return 1 if findings or wrong else 0


if __name__ == "__main__":
    sys.exit(main())
