"""The sync agent's process killed while it works, and pid files that lie.

A pass of the agent writes an item's outcome, its sync-record line and (for a failure)
an error record in one transaction, so whatever instant the kill lands on, the store
holds every pass either whole or not at all: each item's record lines match its
attempts and synchronized flag, and the error records match the failed attempts.
"""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

from agent_support import agent_pid, agent_service, run, seed_busy_queue  # noqa: F401 (fixture)
from reliability_support import integrity_check, store_path
from shared import wait_until
from velkor_api.app.exceptions.sync.vantel_handler import SyncAgentAlreadyStoppedError
from velkor_api.app.schemas.sync.sync_status import ServiceStatus, SyncAgentStatus
from velkor_api.python_api.sync import vantel
from velkor_service_manager.manager import _read_proc_stat
from velkor_service_manager.status import RunningStatus
from velkor_vantel.agent import MAX_ATTEMPTS

PRESENT, MISSING = 60, 60
KILLS = 3


def iterations() -> int:
    return run(vantel.get_sync_status()).sync_iteration_count


def consistency_problems(source_name: str) -> list[str]:
    """What, in the store, shows a pass that was cut in half."""
    with closing(sqlite3.connect(store_path(), timeout=60)) as connection:
        items = connection.execute(
            "SELECT i.id, i.attempts, i.synchronized, "
            "(SELECT COUNT(*) FROM sync_record_entries e WHERE e.sync_item_id = i.id) "
            "FROM sync_items i JOIN sync_sources s ON s.id = i.sync_source_id WHERE s.name = ?",
            (source_name,),
        ).fetchall()
        errors = connection.execute(
            "SELECT COUNT(*) FROM sync_status_errors WHERE source = ?", (source_name,)
        ).fetchone()[0]
    problems = [
        f"item {item_id}: {attempts} attempts, synchronized {synchronized}, {lines} record lines"
        for item_id, attempts, synchronized, lines in items
        if lines != attempts + synchronized or attempts > MAX_ATTEMPTS
    ]
    failed_attempts = sum(attempts for _, attempts, _, _ in items)
    if errors != failed_attempts:
        problems.append(f"{errors} error records for {failed_attempts} failed attempts")
    return problems


def is_gone(pid: int) -> bool:
    stat = _read_proc_stat(pid)
    return stat is None or stat.state in ("Z", "X")  # a zombie has finished; only its exit status is left


def items_done() -> int:
    with closing(sqlite3.connect(store_path(), timeout=60)) as connection:
        return connection.execute(
            f"SELECT COUNT(*) FROM sync_items WHERE synchronized OR attempts >= {MAX_ATTEMPTS}"
        ).fetchone()[0]


def test_agent_killed_mid_iteration_leaves_a_sound_store_and_restarts(agent_service, tmp_path):
    queue = run(seed_busy_queue(tmp_path / "files", PRESENT, MISSING))
    started = run(vantel.start_vantel())
    assert started.vantel_status is SyncAgentStatus.RUNNING

    for kill in range(KILLS):
        pid = wait_until(lambda: agent_pid(agent_service), "the agent's pid file")
        # Killed while it works through the queue: a few passes done, more to come.
        already = iterations()
        wait_until(lambda: iterations() >= already + 2, "two more passes of the agent")
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: is_gone(pid), "the agent to die")

        status = run(vantel.get_sync_status())
        assert (status.vantel_service, status.vantel_status) == (ServiceStatus.NOT_RUNNING, SyncAgentStatus.UNAVAILABLE)
        assert not agent_service.manager.pid_path(agent_service.name).exists()  # the stale pid file is gone
        assert integrity_check(store_path()) == ["ok"]
        assert consistency_problems("Busy") == []

        # The loop status still says running, the service does not: a start starts it again.
        restarted = run(vantel.start_vantel())
        assert (restarted.vantel_service, restarted.vantel_status) == (ServiceStatus.RUNNING, SyncAgentStatus.RUNNING)
        assert agent_pid(agent_service) != pid

    # After the last restart the agent finishes the queue.
    wait_until(lambda: items_done() == queue["items"], "every item to be synchronized or given up")
    run(vantel.stop_vantel())
    assert integrity_check(store_path()) == ["ok"]
    assert consistency_problems("Busy") == []


def write_pid_file(agent, pid: int, start_time: int) -> None:
    agent.manager.pid_path(agent.name).write_text(f'{{"pid": {pid}, "start_time": {start_time}}}\n')


@pytest.fixture
def dead_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


@pytest.fixture
def unrelated_process():
    """A live process that is not the agent; it must survive everything the test does."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    try:
        yield process
    finally:
        process.kill()
        process.wait()


def test_pid_file_of_a_dead_process_reads_as_stopped_and_start_works(agent_service, dead_pid):
    write_pid_file(agent_service, dead_pid, 12345)

    status = run(vantel.get_sync_status())
    assert status.vantel_service is ServiceStatus.NOT_RUNNING
    with pytest.raises(SyncAgentAlreadyStoppedError):
        run(vantel.stop_vantel())

    started = run(vantel.start_vantel())
    assert started.vantel_service is ServiceStatus.RUNNING
    assert agent_pid(agent_service) not in (None, dead_pid)
    wait_until(lambda: iterations() >= 1, "the agent's first pass")


@pytest.mark.parametrize("garbage", ["", "not json", '{"pid": -5, "start_time": 1}', '{"pid": "1"}'])
def test_unreadable_pid_file_reads_as_stopped(agent_service, garbage):
    agent_service.manager.pid_path(agent_service.name).write_text(garbage)

    assert run(vantel.get_sync_status()).vantel_service is ServiceStatus.NOT_RUNNING
    assert run(vantel.start_vantel()).vantel_service is ServiceStatus.RUNNING


def test_pid_reused_by_another_process_is_neither_trusted_nor_stopped(agent_service, unrelated_process):
    # The recorded pid now belongs to an unrelated process that started at another time.
    real_start = _read_proc_stat(unrelated_process.pid).start_time
    write_pid_file(agent_service, unrelated_process.pid, real_start + 1)

    assert run(vantel.get_sync_status()).vantel_service is ServiceStatus.NOT_RUNNING
    with pytest.raises(SyncAgentAlreadyStoppedError):
        run(vantel.stop_vantel())
    assert unrelated_process.poll() is None

    run(vantel.start_vantel())
    new_pid = agent_pid(agent_service)
    assert new_pid != unrelated_process.pid
    assert agent_service.status.running_status is RunningStatus.RUNNING

    stopped = run(vantel.stop_vantel())
    assert stopped.vantel_service is ServiceStatus.NOT_RUNNING
    assert unrelated_process.poll() is None  # stopping the agent left the other process alone
