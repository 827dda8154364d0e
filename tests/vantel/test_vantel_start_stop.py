"""Starting and stopping the sync agent: outcomes, refusals and the order of sessions."""

import asyncio
import types

import pytest

from fakes import status_record
from velkor_api.app.exceptions.sync.vantel_handler import (
    SyncAgentAlreadyRunningError,
    SyncAgentAlreadyStoppedError,
    SyncAgentNotInstalledError,
)
from velkor_api.app.schemas.sync.sync_status import ServiceStatus, SyncAgentStatus
from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus
from velkor_vantel.models.enums import SyncLoopStatus

INSTALLED, NOT_INSTALLED = InstallationStatus.INSTALLED, InstallationStatus.NOT_INSTALLED
RUNNING, STOPPED = RunningStatus.RUNNING, RunningStatus.STOPPED
ENABLED, DISABLED = EnablementStatus.ENABLED, EnablementStatus.DISABLED

QUERY_AGENT = ("agent", "get_service")


def session(db, *steps, error=None):
    """The log of one store session whose body made `steps`."""
    return [("open", db), ("enter", db), *steps, ("exit", db, error)]


def read_loop(db):
    return ("get_status", (db,), {})


def write_running(db):
    return ("update_status", (db, SyncLoopStatus.RUNNING), {})


RESPONSE_QUERIES = [QUERY_AGENT, ("api", "get_service")]

NOT_INSTALLED_MESSAGE = "Sync agent is not installed, cannot start"
ALREADY_RUNNING_MESSAGE = "Sync agent is already running"
ALREADY_STOPPED_MESSAGE = "Sync agent is not running, cannot stop"


class Value:
    """A loop status the schema does not know."""

    def __init__(self, value):
        self.value = value


def assert_fresh_refusal(raised, error_class, message):
    error = raised.value
    assert type(error) is error_class and error.args == (message,)
    assert (error.__cause__, error.__context__) == (None, None)


@pytest.mark.parametrize(
    "installation, running, enablement, loop, expected_log, refusal",
    [
        # Not installed: refused before anything else, even when reported running.
        (NOT_INSTALLED, RUNNING, ENABLED, SyncLoopStatus.RUNNING, [QUERY_AGENT],
         (SyncAgentNotInstalledError, NOT_INSTALLED_MESSAGE)),
        (NOT_INSTALLED, STOPPED, DISABLED, SyncLoopStatus.STOPPED, [QUERY_AGENT],
         (SyncAgentNotInstalledError, NOT_INSTALLED_MESSAGE)),
        # Not running: started (a disabled service too, without enabling it), then the loop is set.
        (INSTALLED, STOPPED, ENABLED, SyncLoopStatus.STOPPED,
         [QUERY_AGENT, ("agent", "start"), *session("db1", write_running("db1"), *RESPONSE_QUERIES)], None),
        (INSTALLED, STOPPED, DISABLED, SyncLoopStatus.RUNNING,
         [QUERY_AGENT, ("agent", "start"), *session("db1", write_running("db1"), *RESPONSE_QUERIES)], None),
        # Running with the loop not running: the service is left alone, the loop is set.
        (INSTALLED, RUNNING, ENABLED, SyncLoopStatus.PAUSED,
         [QUERY_AGENT, *session("db1", read_loop("db1")),
          *session("db2", write_running("db2"), *RESPONSE_QUERIES)], None),
        (INSTALLED, RUNNING, DISABLED, SyncLoopStatus.STOPPED,
         [QUERY_AGENT, *session("db1", read_loop("db1")),
          *session("db2", write_running("db2"), *RESPONSE_QUERIES)], None),
        # Running with a running loop: refused after the reading session is closed; nothing written.
        (INSTALLED, RUNNING, ENABLED, SyncLoopStatus.RUNNING,
         [QUERY_AGENT, *session("db1", read_loop("db1"))],
         (SyncAgentAlreadyRunningError, ALREADY_RUNNING_MESSAGE)),
        # The tests are equality tests, so values equal to the members count as the members.
        ("not_installed", "running", "enabled", SyncLoopStatus.RUNNING, [QUERY_AGENT],
         (SyncAgentNotInstalledError, NOT_INSTALLED_MESSAGE)),
        ("installed", "running", "enabled", SyncLoopStatus.RUNNING,
         [QUERY_AGENT, *session("db1", read_loop("db1"))],
         (SyncAgentAlreadyRunningError, ALREADY_RUNNING_MESSAGE)),
    ],
)
def test_start_outcomes(fake, vantel, installation, running, enablement, loop, expected_log, refusal):
    fake.agent.set(installation, running, enablement)
    fake.store.get_status.result = status_record(loop, 5)
    updated = status_record(SyncLoopStatus.RUNNING, 5)
    fake.store.update_status.result = updated

    if refusal is None:
        response = asyncio.run(vantel.start_vantel())
        assert fake.log == expected_log
        (write,) = [entry for entry in fake.log if entry[0] == "update_status"]
        assert write[1][1] is SyncLoopStatus.RUNNING  # the store's member, not an equal value
        # Built from the updated record, with the service states read after the start.
        assert response == vantel._create_response(updated)
    else:
        with pytest.raises(Exception) as raised:
            asyncio.run(vantel.start_vantel())
        assert_fresh_refusal(raised, *refusal)
        assert fake.log == expected_log


def test_start_response_shows_the_services_as_reported_after_the_start(fake, vantel):
    fake.store.update_status.result = status_record(SyncLoopStatus.RUNNING, 9)
    fake.agent.set(INSTALLED, STOPPED)
    slow = asyncio.run(vantel.start_vantel())
    assert (slow.vantel_service, slow.vantel_status) == (ServiceStatus.NOT_RUNNING, SyncAgentStatus.UNAVAILABLE)

    fake.agent.runs_once_started = True
    quick = asyncio.run(vantel.start_vantel())
    assert (quick.vantel_service, quick.vantel_status, quick.sync_iteration_count) == (
        ServiceStatus.RUNNING,
        SyncAgentStatus.RUNNING,
        9,
    )


def test_start_uses_the_response_builder_of_the_module_namespace(fake, vantel, monkeypatch):
    monkeypatch.setattr(vantel, "_create_response", lambda record: ("built", record))
    assert asyncio.run(vantel.start_vantel()) == ("built", fake.store.update_status.result)


@pytest.mark.parametrize(
    "running, break_it, error_type, expected_log",
    [
        # A failed start writes nothing.
        (STOPPED, lambda fake: setattr(fake.agent, "start_error", OSError("spawn failed")), OSError,
         [QUERY_AGENT, ("agent", "start")]),
        # A failed write after a successful start leaves the service started.
        (STOPPED, lambda fake: setattr(fake.store.update_status, "error", RuntimeError("locked")), RuntimeError,
         [QUERY_AGENT, ("agent", "start"), *session("db1", write_running("db1"), error=RuntimeError)]),
        # A failed loop read, or a loop value the schema lacks, ends in its session; nothing written.
        (RUNNING, lambda fake: setattr(fake.store.get_status, "error", RuntimeError("locked")), RuntimeError,
         [QUERY_AGENT, *session("db1", read_loop("db1"), error=RuntimeError)]),
        (RUNNING, lambda fake: setattr(fake.store.get_status, "result", status_record(Value("resting"))), ValueError,
         [QUERY_AGENT, *session("db1", read_loop("db1"), error=ValueError)]),
    ],
    ids=["start fails", "write fails", "loop read fails", "unknown loop value"],
)
def test_start_failures_propagate(fake, vantel, running, break_it, error_type, expected_log):
    fake.agent.set(INSTALLED, running)
    break_it(fake)
    with pytest.raises(error_type):
        asyncio.run(vantel.start_vantel())
    assert fake.log == expected_log


@pytest.mark.parametrize("operation", ["start_vantel", "stop_vantel"])
def test_service_manager_failures_are_not_turned_into_a_status(fake, vantel, monkeypatch, operation):
    error = RuntimeError("manager down")

    def broken():
        raise error

    monkeypatch.setattr(vantel.vantel, "get_service", broken)
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(getattr(vantel, operation)())
    assert raised.value is error
    assert fake.log == []


@pytest.mark.parametrize(
    "installation, running, stops",
    [
        (INSTALLED, RUNNING, True),
        (NOT_INSTALLED, RUNNING, True),  # the installation state is not consulted
        ("installed", "running", True),  # an inequality test, not identity
        (INSTALLED, STOPPED, False),
        (NOT_INSTALLED, STOPPED, False),
        (INSTALLED, "starting", False),
    ],
)
def test_stop_outcomes(fake, vantel, installation, running, stops):
    fake.agent.set(installation, running)
    fake.store.get_status.result = status_record(SyncLoopStatus.RUNNING, 3)
    if stops:
        response = asyncio.run(vantel.stop_vantel())
        # The answer is a fresh status read; the store is only read, never written.
        assert fake.log == [QUERY_AGENT, ("agent", "stop"), *session("db1", read_loop("db1"), *RESPONSE_QUERIES)]
        assert response == asyncio.run(vantel.get_sync_status())
    else:
        with pytest.raises(SyncAgentAlreadyStoppedError) as raised:
            asyncio.run(vantel.stop_vantel())
        assert_fresh_refusal(raised, SyncAgentAlreadyStoppedError, ALREADY_STOPPED_MESSAGE)
        assert fake.log == [QUERY_AGENT]


def test_stop_answers_with_the_status_operation_of_the_module_namespace(fake, vantel, monkeypatch):
    fake.agent.set(INSTALLED, RUNNING)

    async def rebound_status():
        fake.log.append("rebound get_sync_status")
        return "status after stop"

    monkeypatch.setattr(vantel, "get_sync_status", rebound_status)
    assert asyncio.run(vantel.stop_vantel()) == "status after stop"
    assert fake.log == [QUERY_AGENT, ("agent", "stop"), "rebound get_sync_status"]

    fake.agent.stop_error = OSError("would not die")
    fake.log.clear()
    with pytest.raises(OSError):
        asyncio.run(vantel.stop_vantel())
    assert fake.log == [QUERY_AGENT, ("agent", "stop")]  # no status read after a failed stop


@types.coroutine
def suspend(tag):
    """Hands `tag` to whoever drives the coroutine."""
    return (yield tag)


def test_start_suspends_only_in_the_store_after_the_service_steps(fake, vantel, monkeypatch):
    class SuspendingSession:
        async def __aenter__(self):
            await suspend("entering")
            return "db"

        async def __aexit__(self, *exc_info):
            await suspend("exiting")

    monkeypatch.setattr(vantel, "get_db_session_context", SuspendingSession)
    coroutine = vantel.start_vantel()
    # Everything up to the first session happens in one step: no other task can come in between.
    assert coroutine.send(None) == "entering"
    assert fake.log == [QUERY_AGENT, ("agent", "start")]
    assert coroutine.send(None) == "exiting"
    assert fake.log[2:] == [write_running("db"), *RESPONSE_QUERIES]
    with pytest.raises(StopIteration) as finished:
        coroutine.send(None)
    assert finished.value.value == vantel._create_response(fake.store.update_status.result)
