"""The sync agent: single passes in-process, and the agent program as a real process."""

import asyncio
import logging
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import velkor_api
import velkor_client
import velkor_vantel
from velkor_client.settings.folders import get_log_dir
from velkor_vantel import agent
from velkor_vantel.crud.pelorins import crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_session_context
from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus, SyncSourceStatus
from shared import in_store, wait_until

DEADLINE_SECONDS = 60.0
RECORD_START = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} ")


@pytest.fixture
def folder_source(tmp_path):
    """A local-folder source whose folder holds present.txt and first.txt; missing.txt is absent.

    Items, in creation order: missing (priority 9), present (priority 5), first (priority 1,
    then prioritised). Returns the item ids by name.
    """
    folder = tmp_path / "data-folder"
    folder.mkdir()
    (folder / "present.txt").write_text("x")
    (folder / "first.txt").write_text("x")

    async def seed():
        async with get_db_session_context() as db:
            source = await crud_sync_sources.create_sync_source(
                db, name="Lab folder", connector="local_folder", config_data={"path": str(folder)}
            )
            ids = {}
            for name, priority in (("missing", 9.0), ("present", 5.0), ("first", 1.0)):
                item = await crud_pelorins.create_sync_item(
                    db, sync_source_id=source.id, data_identifier=f"{name}.txt", sync_priority=priority
                )
                ids[name] = item.id
            await crud_pelorins.update_sync_item(db, ids["first"], has_priority=True)
        return ids

    return asyncio.run(seed())


def set_loop_status(status):
    in_store(crud_sync_status.update_status, status)


# --- Single passes ------------------------------------------------------------------


def test_pass_does_nothing_unless_the_loop_runs(folder_source):
    set_loop_status(SyncLoopStatus.PAUSED)
    assert asyncio.run(agent.run_iteration()) is False
    assert in_store(crud_sync_status.get_status).sync_iteration_count == 0
    assert not in_store(crud_pelorins.read_sync_item, folder_source["present"]).synchronized


def test_passes_follow_the_queue_and_give_up_after_max_attempts(folder_source):
    set_loop_status(SyncLoopStatus.RUNNING)
    one_at_a_time = {"batch_size": 1, "max_attempts": 3}

    assert asyncio.run(agent.run_iteration(**one_at_a_time)) is True
    first = in_store(crud_pelorins.read_sync_item, folder_source["first"])
    assert (first.synchronized, first.status) == (True, SyncItemStatus.SYNCED)  # prioritised, so taken first
    assert [(e.level, e.message) for e in first.sync_record] == [("INFO", "Synchronized")]
    assert not in_store(crud_pelorins.read_sync_item, folder_source["present"]).synchronized

    for _ in range(5):
        asyncio.run(agent.run_iteration(**one_at_a_time))

    assert in_store(crud_sync_status.get_status).sync_iteration_count == 6
    missing = in_store(crud_pelorins.read_sync_item, folder_source["missing"])
    assert (missing.synchronized, missing.status, missing.attempts) == (False, SyncItemStatus.ERROR, 3)
    assert [e.level for e in missing.sync_record] == ["ERROR"] * 3
    assert "missing.txt" in missing.sync_record[0].message
    # Three failures, then the item is left alone, so the fifth pass reached the present file.
    assert in_store(crud_pelorins.read_sync_item, folder_source["present"]).synchronized
    errors = in_store(crud_sync_status.read_sync_status_errors, 0, 10)
    assert len(errors) == 3 and {e.source for e in errors} == {"Lab folder"}
    assert all("missing.txt" in e.message for e in errors)


def test_items_of_unknown_connectors_fail_and_disabled_sources_are_skipped():
    async def seed():
        async with get_db_session_context() as db:
            unknown = await crud_sync_sources.create_sync_source(db, name="Gone", connector="retired_cloud")
            disabled = await crud_sync_sources.create_sync_source(
                db, name="Off", connector="local_folder", status=SyncSourceStatus.DISABLED
            )
            a = await crud_pelorins.create_sync_item(db, sync_source_id=unknown.id, data_identifier="a")
            b = await crud_pelorins.create_sync_item(db, sync_source_id=disabled.id, data_identifier="b")
            await crud_sync_status.update_status(db, SyncLoopStatus.RUNNING)
        return a.id, b.id

    unknown_item, disabled_item = asyncio.run(seed())
    asyncio.run(agent.run_iteration())
    failed = in_store(crud_pelorins.read_sync_item, unknown_item)
    assert (failed.attempts, failed.status) == (1, SyncItemStatus.ERROR)
    assert "retired_cloud" in failed.sync_record[0].message
    untouched = in_store(crud_pelorins.read_sync_item, disabled_item)
    assert (untouched.attempts, untouched.status, untouched.sync_record) == (0, SyncItemStatus.PENDING, [])


def test_a_pass_that_raises_is_logged_and_recorded_and_the_loop_ends_on_stop(monkeypatch, caplog):
    set_loop_status(SyncLoopStatus.RUNNING)

    async def scenario():
        stop = asyncio.Event()

        async def broken_queue(*args, **kwargs):
            stop.set()  # the loop must still finish this pass's bookkeeping, then end
            raise RuntimeError("disk on fire")

        monkeypatch.setattr(crud_pelorins, "list_items_to_sync", broken_queue)
        await agent.run_agent(0.01, stop)

    with caplog.at_level(logging.INFO, logger="velkor_vantel"):
        asyncio.run(scenario())

    failures = [r for r in caplog.records if r.exc_info and "Sync iteration failed" in r.getMessage()]
    assert len(failures) == 1 and "disk on fire" in str(failures[0].exc_info[1])
    assert caplog.records[-1].getMessage() == "Sync agent stopped"
    (error,) = in_store(crud_sync_status.read_sync_status_errors, 0, 10)
    assert "disk on fire" in error.message and error.source == "sync loop"


# --- The agent program ----------------------------------------------------------------


@pytest.fixture
def agent_process(velkor_home):
    """Starts ``python -m velkor_vantel`` on the test's home with a short interval."""
    import_roots = {
        str(Path(module.__file__).resolve().parent.parent)
        for module in (velkor_vantel, velkor_client, velkor_api)
    }
    env = dict(os.environ)
    env["VELKOR_HOME"] = str(velkor_home)
    env["VELKOR_VANTEL_INTERVAL"] = "0.05"
    env["PYTHONPATH"] = os.pathsep.join([*sorted(import_roots), env.get("PYTHONPATH", "")])
    process = subprocess.Popen(
        [sys.executable, "-m", "velkor_vantel"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    yield process
    if process.poll() is None:
        process.kill()
    process.communicate(timeout=DEADLINE_SECONDS)


def read_log():
    path = get_log_dir() / velkor_vantel.LOG_FILE_NAME
    return path.read_text(encoding="utf-8") if path.exists() else ""


def test_agent_program_syncs_items_logs_and_stops_cleanly_on_sigterm(folder_source, agent_process):
    wait_until(lambda: "Sync agent started" in read_log(), "the agent to start")
    assert in_store(crud_sync_status.get_status).sync_iteration_count == 0  # stopped until told to run

    set_loop_status(SyncLoopStatus.RUNNING)
    wait_until(
        lambda: in_store(crud_pelorins.read_sync_item, folder_source["missing"]).attempts == 3,
        "the missing file to fail three times",
    )
    counted = in_store(crud_sync_status.get_status).sync_iteration_count
    wait_until(
        lambda: in_store(crud_sync_status.get_status).sync_iteration_count >= counted + 3,
        "the iteration count to keep growing",
    )

    items = {name: in_store(crud_pelorins.read_sync_item, item_id) for name, item_id in folder_source.items()}
    assert items["present"].synchronized and items["first"].synchronized
    assert items["missing"].status is SyncItemStatus.ERROR
    assert items["missing"].attempts == 3  # not retried beyond the maximum
    # The prioritised item went first, ahead of higher normal priorities.
    first_entries = {name: item.sync_record[0].id for name, item in items.items()}
    assert first_entries["first"] < first_entries["missing"] < first_entries["present"]
    errors = in_store(crud_sync_status.read_sync_status_errors, 0, 10)
    assert len(errors) == 3 and all(e.source == "Lab folder" for e in errors)

    agent_process.send_signal(signal.SIGTERM)
    assert agent_process.wait(timeout=DEADLINE_SECONDS) == 0

    lines = read_log().splitlines()
    assert RECORD_START.match(lines[0]) and lines[-1].endswith("Sync agent stopped")
    assert any("Traceback (most recent call last)" in line for line in lines)
    failure_starts = [line for line in lines if RECORD_START.match(line) and "failed" in line]
    assert len(failure_starts) == 3 and all("ERROR velkor_vantel.agent" in line for line in failure_starts)
    # Traceback lines continue a record rather than start one.
    assert any(not RECORD_START.match(line) for line in lines)
