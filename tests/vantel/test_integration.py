"""The vantel module against the real stand-ins: the SQLite store, the service manager
running the agent program as a background process, and the loopback remote server."""

import asyncio

import pytest

from velkor_api.app.exceptions.sync.vantel_handler import (
    SyncAgentAlreadyRunningError,
    SyncAgentAlreadyStoppedError,
    SyncAgentNotInstalledError,
    SyncStatusErrorRecordNotFoundError,
)
from velkor_api.app.schemas.sync.sync_status import ServiceStatus, SyncAgentStatus, SyncStatusErrors
from velkor_api.python_api.sync import vantel
from velkor_client.remote.endpoints.auth import login
from velkor_server import DEFAULT_DEMO_USER, RemoteServer
from velkor_service_manager.services import sync_api as sync_api_service
from velkor_service_manager.services import vantel as vantel_service
from velkor_service_manager.status import EnablementStatus, RunningStatus
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_session_context
from velkor_vantel.models.enums import SyncLoopStatus
from shared import export_package_roots, in_store, wait_until

def status():
    return asyncio.run(vantel.get_sync_status())


@pytest.fixture
def services(velkor_home, monkeypatch):
    """The agent's and the sync API's service handles; whatever they run is stopped afterwards."""
    export_package_roots(monkeypatch)
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", "0.1")
    agent, api = vantel_service.get_service(), sync_api_service.get_service()
    try:
        yield agent, api
    finally:
        agent.stop()
        api.stop()


@pytest.fixture
def server():
    server = RemoteServer().start()
    try:
        yield server
    finally:
        server.stop()


def seed_errors(count):
    """Adds `count` error records, oldest first; returns their ids, newest first."""

    async def seed():
        async with get_db_session_context() as db:
            ids = []
            for number in range(1, count + 1):
                record = await crud_sync_status.add_sync_status_error(db, f"error number {number}", source="Lab")
                ids.append(record.id)
            return ids

    return asyncio.run(seed())[::-1]


# --- Status and start/stop ---------------------------------------------------------------


def install(agent, enabled=True):
    agent.install(enabled=enabled)


def install_and_start(agent):
    agent.install()
    agent.start()


@pytest.mark.parametrize(
    "prepare, service_status, loop_status",
    [
        (lambda agent: None, ServiceStatus.NOT_INSTALLED, SyncAgentStatus.UNAVAILABLE),
        (install, ServiceStatus.NOT_RUNNING, SyncAgentStatus.UNAVAILABLE),
        (lambda agent: install(agent, enabled=False), ServiceStatus.NOT_ENABLED, SyncAgentStatus.UNAVAILABLE),
        (install_and_start, ServiceStatus.RUNNING, SyncAgentStatus.PAUSED),
    ],
    ids=["not installed", "installed and stopped", "disabled", "running"],
)
def test_status_joins_the_service_state_and_the_store(services, prepare, service_status, loop_status):
    agent, _ = services
    in_store(crud_sync_status.update_status, SyncLoopStatus.PAUSED)  # a paused loop does no passes
    prepare(agent)

    response = status()

    assert (response.vantel_service, response.sync_api_service) == (service_status, ServiceStatus.NOT_INSTALLED)
    assert response.vantel_status is loop_status
    assert (response.sync_iteration_count, response.last_update) == (0, None)


def test_start_runs_the_agent_whose_loop_then_counts_and_stop_ends_it(services):
    agent, api = services
    agent.install()
    api.install()
    api.start()

    started = asyncio.run(vantel.start_vantel())

    assert (started.vantel_service, started.sync_api_service, started.vantel_status) == (
        ServiceStatus.RUNNING,
        ServiceStatus.RUNNING,
        SyncAgentStatus.RUNNING,
    )
    assert agent.status.running_status is RunningStatus.RUNNING
    first = wait_until(lambda: (s := status()).sync_iteration_count >= 1 and s, "the agent's first pass")
    assert first.vantel_status is SyncAgentStatus.RUNNING and first.last_update is not None
    wait_until(lambda: status().sync_iteration_count > first.sync_iteration_count, "the count to grow")

    stopped = asyncio.run(vantel.stop_vantel())

    assert (stopped.vantel_service, stopped.vantel_status) == (ServiceStatus.NOT_RUNNING, SyncAgentStatus.UNAVAILABLE)
    assert agent.status.running_status is RunningStatus.STOPPED
    # Stopping leaves the loop status in the store alone.
    assert in_store(crud_sync_status.get_status).status is SyncLoopStatus.RUNNING
    assert stopped.sync_iteration_count == in_store(crud_sync_status.get_status).sync_iteration_count


def test_start_and_stop_refusals_against_real_states(services):
    agent, _ = services
    with pytest.raises(SyncAgentNotInstalledError, match="^Sync agent is not installed, cannot start$"):
        asyncio.run(vantel.start_vantel())
    with pytest.raises(SyncAgentAlreadyStoppedError, match="^Sync agent is not running, cannot stop$"):
        asyncio.run(vantel.stop_vantel())
    assert in_store(crud_sync_status.get_status).status is SyncLoopStatus.STOPPED  # nothing written

    agent.install(enabled=False)
    with pytest.raises(SyncAgentAlreadyStoppedError):
        asyncio.run(vantel.stop_vantel())
    # A disabled service is started all the same, and stays disabled.
    asyncio.run(vantel.start_vantel())
    assert agent.status.running_status is RunningStatus.RUNNING
    assert agent.status.enablement_status is EnablementStatus.DISABLED
    pid_file = agent.manager.pid_path(agent.name)
    pid_record = pid_file.read_text()

    with pytest.raises(SyncAgentAlreadyRunningError, match="^Sync agent is already running$"):
        asyncio.run(vantel.start_vantel())

    # Running with a paused loop: only the loop status is set again; no second process.
    in_store(crud_sync_status.update_status, SyncLoopStatus.PAUSED)
    resumed = asyncio.run(vantel.start_vantel())
    assert resumed.vantel_status is SyncAgentStatus.RUNNING
    assert in_store(crud_sync_status.get_status).status is SyncLoopStatus.RUNNING
    assert pid_file.read_text() == pid_record


# --- The error log ---------------------------------------------------------------------------


def test_error_log_pages_filters_and_acknowledges_real_records(services):
    newest_first = seed_errors(12)
    seen = newest_first[2]
    in_store(crud_sync_status.set_sync_status_error_viewed, seen, True)

    first_page = asyncio.run(vantel.get_sync_errors())
    assert [e.id for e in first_page] == newest_first[:10]
    assert all(type(e) is SyncStatusErrors for e in first_page)
    assert [e.id for e in asyncio.run(vantel.get_sync_errors(5, 10))] == newest_first[10:]
    assert [e.id for e in asyncio.run(vantel.get_sync_errors(limit=3.7, skip=1))] == newest_first[1:4]
    unread = asyncio.run(vantel.get_sync_errors(limit=20, viewed=False))
    assert [e.id for e in unread] == [i for i in newest_first if i != seen]
    assert [e.id for e in asyncio.run(vantel.get_sync_errors(viewed=True))] == [seen]

    acknowledged = asyncio.run(vantel.set_sync_status_error_viewed(newest_first[0], "yes"))
    assert (acknowledged.id, acknowledged.viewed, acknowledged.message) == (newest_first[0], True, "error number 12")
    reopened = asyncio.run(vantel.set_sync_status_error_viewed(error_id=seen, viewed=0))
    assert reopened.viewed is False
    with pytest.raises(SyncStatusErrorRecordNotFoundError):
        asyncio.run(vantel.set_sync_status_error_viewed(10_000, True))

    assert asyncio.run(vantel.mark_all_sync_status_errors_viewed()) == 11
    assert asyncio.run(vantel.mark_all_sync_status_errors_viewed()) == 0
    assert asyncio.run(vantel.get_sync_errors(viewed=False)) == []


# --- Reports -------------------------------------------------------------------------------


def test_report_is_delivered_to_the_server(services, server):
    login(server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    newest_first = seed_errors(12)
    in_store(crud_sync_status.set_sync_status_error_viewed, newest_first[0], True)
    agent, _ = services
    agent.install()

    text = asyncio.run(vantel.get_vantel_error_report("The agent stopped syncing"))
    assert asyncio.run(vantel.report_vantel("The agent stopped syncing")) is None

    (received,) = server.bug_reports
    assert (received.subject, received.description) == ("Sync Agent BUG REPORT", text)
    assert "The agent stopped syncing" in text
    assert "Sync agent service: not_running" in text and "Status:       unavailable" in text
    assert "Last update:  N/A" in text
    # Only the first page of ten, newest first, the viewed record included.
    lines = [line for line in text.splitlines() if "error number" in line]
    assert [line.rsplit(" ", 1)[1] for line in lines] == [str(number) for number in range(12, 2, -1)]
    assert "[viewed] (Lab) error number 12" in lines[0] and "[new] (Lab) error number 11" in lines[1]


def test_with_the_server_down_the_report_fails_but_its_text_is_still_available(services, server):
    login(server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    server.stop()  # the address is now refused

    with pytest.raises(ConnectionError):
        asyncio.run(vantel.report_vantel("cannot reach anyone"))
    text = asyncio.run(vantel.get_vantel_error_report("cannot reach anyone"))
    assert text.startswith("Sync Agent Report") and "cannot reach anyone" in text
