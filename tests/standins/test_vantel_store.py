"""The sync agent's store, its schemas and the report helpers, on a real SQLite file."""

import asyncio
import string
import subprocess
import sys
from datetime import datetime, timezone

import pytest

from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_api.app.schemas.sync.connectors import ConnectorRead
from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
from velkor_api.app.schemas.sync.sync_status import SyncAgentStatus, SyncStatusErrors
from velkor_api.python_api.sync import report_templates
from velkor_vantel.connectors import get_sync_connectors
from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey, crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_path, get_db_session_context
from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError
from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus, SyncSourceStatus
from shared import in_store

MAX_FLOAT = sys.float_info.max


# --- Sessions -----------------------------------------------------------------


def test_session_commits_on_exit_and_rolls_back_on_error_without_suppressing_it():
    class Boom(Exception):
        pass

    async def scenario():
        async with get_db_session_context() as db:
            kept = await crud_sync_sources.create_sync_source(db, name="kept", connector="local_folder")
        with pytest.raises(Boom):
            async with get_db_session_context() as db:
                dropped = await crud_sync_sources.create_sync_source(
                    db, name="dropped", connector="local_folder"
                )
                raise Boom
        async with get_db_session_context() as db:
            assert (await crud_sync_sources.read_sync_source(db, kept.id)).name == "kept"
            with pytest.raises(SyncSourceNotFoundError):
                await crud_sync_sources.read_sync_source(db, dropped.id)

    asyncio.run(scenario())


def test_each_velkor_home_has_its_own_database(tmp_path, monkeypatch):
    in_store(crud_sync_status.update_status, SyncLoopStatus.RUNNING)
    first_db = get_db_path()
    other_home = tmp_path / "other-home"
    monkeypatch.setenv("VELKOR_HOME", str(other_home))
    assert get_db_path() != first_db and get_db_path().is_relative_to(other_home)
    assert in_store(crud_sync_status.get_status).status is SyncLoopStatus.STOPPED


# --- Loop status ----------------------------------------------------------------


def test_status_row_starts_stopped_and_keeps_updates_and_iterations():
    fresh = in_store(crud_sync_status.get_status)
    assert (fresh.status, fresh.sync_iteration_count, fresh.last_update) == (
        SyncLoopStatus.STOPPED,
        0,
        None,
    )

    assert in_store(crud_sync_status.update_status, SyncLoopStatus.RUNNING).status is SyncLoopStatus.RUNNING
    in_store(crud_sync_status.record_iteration)
    counted = in_store(crud_sync_status.record_iteration)
    assert counted.sync_iteration_count == 2
    assert counted.last_update is not None and counted.last_update.tzinfo is not None

    # A plain value is accepted too, and nothing else of the row changes.
    in_store(crud_sync_status.update_status, "paused")
    reread = in_store(crud_sync_status.get_status)
    assert (reread.status, reread.sync_iteration_count, reread.last_update) == (
        SyncLoopStatus.PAUSED,
        2,
        counted.last_update,
    )


def test_every_loop_status_is_an_agent_status():
    assert {SyncAgentStatus(status.value).value for status in SyncLoopStatus} == {
        status.value for status in SyncLoopStatus
    }
    assert SyncAgentStatus.UNAVAILABLE.value == "unavailable"


# --- Error log -------------------------------------------------------------------


@pytest.fixture
def error_log():
    """Five errors e1 (oldest) .. e5 (newest); e2 and e4 are viewed. Returns their ids by name."""

    async def seed():
        ids = {}
        async with get_db_session_context() as db:
            for n in range(1, 6):
                record = await crud_sync_status.add_sync_status_error(db, f"e{n}", source="src")
                ids[record.message] = record.id
            for name in ("e2", "e4"):
                await crud_sync_status.set_sync_status_error_viewed(db, ids[name], True)
        return ids

    return asyncio.run(seed())


@pytest.mark.parametrize(
    ("skip", "limit", "viewed", "expected"),
    [
        (0, 10, None, ["e5", "e4", "e3", "e2", "e1"]),
        (1, 2, None, ["e4", "e3"]),
        (4, 10, None, ["e1"]),
        (0, 0, None, []),
        (0, 10, True, ["e4", "e2"]),
        (0, 10, False, ["e5", "e3", "e1"]),
        (1, 1, False, ["e3"]),
    ],
)
def test_error_log_is_newest_first_filtered_and_paged(error_log, skip, limit, viewed, expected):
    records = in_store(crud_sync_status.read_sync_status_errors, skip, limit, viewed=viewed)
    assert [record.message for record in records] == expected


def test_setting_viewed_persists_and_unknown_id_is_not_found(error_log):
    updated = in_store(crud_sync_status.set_sync_status_error_viewed, error_log["e4"], False)
    assert updated.id == error_log["e4"] and updated.viewed is False
    unread = in_store(crud_sync_status.read_sync_status_errors, 0, 10, viewed=False)
    assert [record.message for record in unread] == ["e5", "e4", "e3", "e1"]

    with pytest.raises(SyncStatusErrorRecordNotFoundError, match="999"):
        in_store(crud_sync_status.set_sync_status_error_viewed, 999, True)


def test_mark_all_viewed_counts_only_the_records_it_changed(error_log):
    assert in_store(crud_sync_status.mark_all_sync_status_errors_viewed) == 3
    assert in_store(crud_sync_status.read_sync_status_errors, 0, 10, viewed=False) == []
    assert in_store(crud_sync_status.mark_all_sync_status_errors_viewed) == 0


def test_error_record_validates_into_its_schema(error_log):
    (record,) = in_store(crud_sync_status.read_sync_status_errors, 0, 1)
    model = SyncStatusErrors.model_validate(record)
    assert (model.id, model.message, model.source, model.viewed) == (error_log["e5"], "e5", "src", False)
    assert model.timestamp.tzinfo is not None


# --- Sync items ------------------------------------------------------------------


@pytest.fixture
def items():
    """Source A with four items, source B with one. Returns (source A id, item ids by name).

    alpha: priority 1, synchronized, scope s1
    beta:  priority 5, two failed attempts, scope s2
    gamma: priority 2, prioritised, one failed attempt, scope s1
    done:  priority 5 (tie with beta), data identifier with LIKE wildcards, scope s2
    """

    async def seed():
        async with get_db_session_context() as db:
            source_a = await crud_sync_sources.create_sync_source(
                db, name="A", connector="local_folder", default_scope="s2", config_data={"path": "/nowhere"}
            )
            source_b = await crud_sync_sources.create_sync_source(db, name="B", connector="local_folder")
            create = crud_pelorins.create_sync_item
            alpha = await create(
                db, sync_source_id=source_a.id, data_identifier="alpha.TXT", scope_identifier="s1",
                sync_priority=1.0, synchronized=True,
            )
            beta = await create(db, sync_source_id=source_a.id, data_identifier="beta.csv", sync_priority=5.0)
            gamma = await create(
                db, sync_source_id=source_a.id, data_identifier="gamma.txt", scope_identifier="s1",
                sync_priority=2.0, has_priority=True,
            )
            done = await create(db, sync_source_id=source_a.id, data_identifier="100%_done.txt", sync_priority=5.0)
            await create(db, sync_source_id=source_b.id, data_identifier="alpha-b.txt", sync_priority=9.0)
            for _ in range(2):
                await crud_pelorins.record_sync_failure(db, beta.id, "File not found")
            await crud_pelorins.record_sync_failure(db, gamma.id, "File not found")
            ids = {"alpha": alpha.id, "beta": beta.id, "gamma": gamma.id, "done": done.id}
        return source_a.id, ids

    return asyncio.run(seed())


def names_of(records, ids):
    by_id = {item_id: name for name, item_id in ids.items()}
    return [by_id[record.id] for record in records]


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        ({}, ["gamma", "beta", "done", "alpha"]),
        ({"is_synchronized": True}, ["alpha"]),
        ({"is_synchronized": False}, ["gamma", "beta", "done"]),
        ({"has_priority": True}, ["gamma"]),
        ({"has_priority": False}, ["beta", "done", "alpha"]),
        ({"scope_identifier": "s1"}, ["gamma", "alpha"]),
        ({"scope_identifier": "s2"}, ["beta", "done"]),
        ({"query": "txt"}, ["gamma", "done", "alpha"]),
        ({"query": "%"}, ["done"]),
        ({"query": "a%t"}, []),
        ({"query": "_"}, ["done"]),
        ({"query": "nothing"}, []),
        ({"is_synchronized": False, "scope_identifier": "s1"}, ["gamma"]),
        ({"offset": 1, "limit": 2}, ["beta", "done"]),
        ({"offset": 3}, ["alpha"]),
        ({"offset": 9}, []),
        ({"limit": 0}, []),
        ({"order_direction": OrderDirection.ASC}, ["alpha", "beta", "done", "gamma"]),
    ],
)
def test_listing_filters_and_pages_one_source(items, filters, expected):
    source_id, ids = items
    records = in_store(crud_pelorins.list_pelorins, source_id=source_id, **filters)
    assert names_of(records, ids) == expected


def sort_value(record, key):
    value = getattr(record, {
        SyncItemSortKey.ID: "id",
        SyncItemSortKey.DATA_IDENTIFIER: "dataIdentifier",
        SyncItemSortKey.SYNC_PRIORITY: "syncPriority",
        SyncItemSortKey.ATTEMPTS: "attempts",
        SyncItemSortKey.STATUS: "status",
        SyncItemSortKey.LAST_UPDATE: "last_update",
    }[key])
    return value.value if isinstance(value, SyncItemStatus) else value


@pytest.mark.parametrize("key", list(SyncItemSortKey))
@pytest.mark.parametrize("direction", list(OrderDirection))
@pytest.mark.parametrize("as_text", [False, True], ids=["member", "value"])
def test_listing_sorts_by_every_key_both_ways_with_ties_by_id(items, key, direction, as_text):
    source_id, _ = items
    records = in_store(
        crud_pelorins.list_pelorins,
        source_id=source_id,
        order_by=key.value if as_text else key,
        order_direction=direction.value if as_text else direction,
    )
    # Independent oracle: id ascending, then a stable sort on the key.
    expected = sorted(
        sorted(records, key=lambda r: r.id),
        key=lambda r: sort_value(r, key),
        reverse=direction is OrderDirection.DESC,
    )
    assert [r.id for r in records] == [r.id for r in expected]
    assert len(records) == 4


def test_sort_key_without_direction_sorts_ascending(items):
    source_id, ids = items
    records = in_store(crud_pelorins.list_pelorins, source_id=source_id, order_by=SyncItemSortKey.ATTEMPTS)
    assert names_of(records, ids) == ["alpha", "done", "gamma", "beta"]


@pytest.mark.parametrize(
    ("call", "kwargs", "error", "match"),
    [
        (crud_pelorins.list_pelorins, {"source_id": 777}, SyncSourceNotFoundError, "777"),
        (crud_pelorins.list_pelorins, {"source_id": 777, "query": "alpha"}, SyncSourceNotFoundError, "777"),
        (crud_pelorins.list_pelorins, {"source_id": 777, "offset": 2}, SyncSourceNotFoundError, "777"),
        (crud_pelorins.count_pelorins, {"source_id": 777, "limit": 5}, SyncSourceNotFoundError, "777"),
        (crud_pelorins.list_pelorins, {"source_id": 1, "offset": -1}, ValueError, "offset"),
        (crud_pelorins.list_pelorins, {"source_id": 1, "limit": -1}, ValueError, "limit"),
        (crud_pelorins.list_pelorins, {"source_id": 1, "order_by": "bogus"}, ValueError, "bogus"),
        (crud_pelorins.list_pelorins, {"source_id": 1, "order_direction": "up"}, ValueError, "up"),
        (crud_pelorins.read_sync_item, {"sync_item_id": 555}, SyncItemNotFoundError, "555"),
        (crud_pelorins.update_sync_item, {"sync_item_id": 556, "attempts": 0}, SyncItemNotFoundError, "556"),
        (crud_pelorins.create_sync_item, {"sync_source_id": 778, "data_identifier": "x"}, SyncSourceNotFoundError, "778"),
        (crud_sync_sources.read_sync_source, {"sync_source_id": 779}, SyncSourceNotFoundError, "779"),
        (crud_sync_status.read_sync_status_errors, {"skip": -1, "limit": 10}, ValueError, "skip"),
        (crud_sync_status.read_sync_status_errors, {"skip": 0, "limit": -5}, ValueError, "limit"),
    ],
)
def test_store_refuses_unknown_ids_and_bad_arguments(items, call, kwargs, error, match):
    with pytest.raises(error, match=match):
        in_store(call, **kwargs)


def test_prioritising_moves_an_item_first_and_unprioritising_restores_its_priority(items):
    source_id, ids = items
    prioritised = in_store(crud_pelorins.update_sync_item, ids["alpha"], has_priority=True)
    assert (prioritised.hasPriority, prioritised.syncPriority) == (True, MAX_FLOAT)
    assert (prioritised.attempts, prioritised.synchronized) == (0, True)  # untouched
    first = in_store(crud_pelorins.list_pelorins, source_id=source_id, limit=2)
    assert names_of(first, ids) == ["alpha", "gamma"]  # both at the largest float: by id

    restored = in_store(crud_pelorins.update_sync_item, ids["gamma"], has_priority=False)
    assert (restored.hasPriority, restored.syncPriority) == (False, 2.0)
    assert in_store(crud_pelorins.read_sync_item, ids["gamma"]).syncPriority == 2.0


def test_reset_clears_attempts_sync_flag_and_priority(items):
    _, ids = items
    in_store(crud_pelorins.update_sync_item, ids["beta"], has_priority=True)
    in_store(crud_pelorins.update_sync_item, ids["beta"], attempts=0, synchronized=False, has_priority=False)
    reset = in_store(crud_pelorins.read_sync_item, ids["beta"])
    assert (reset.attempts, reset.synchronized, reset.hasPriority, reset.syncPriority, reset.status) == (
        0, False, False, 5.0, SyncItemStatus.PENDING,
    )
    synced = in_store(crud_pelorins.update_sync_item, ids["beta"], synchronized=True)
    assert (synced.synchronized, synced.status) == (True, SyncItemStatus.SYNCED)
    with pytest.raises(ValueError, match="attempts"):
        in_store(crud_pelorins.update_sync_item, ids["beta"], attempts=-1)


def test_item_and_source_records_validate_into_schemas(items):
    source_id, ids = items
    record = in_store(crud_pelorins.read_sync_item, ids["beta"])
    full = SyncItemReadV1.model_validate(record)
    assert (full.id, full.sync_source_id, full.dataIdentifier, full.scopeIdentifier) == (
        ids["beta"], source_id, "beta.csv", "s2",  # scope taken from the source's default
    )
    assert (full.attempts, full.status, full.synchronized, full.hasPriority) == (
        2, SyncItemStatus.ERROR, False, False,
    )
    assert [(entry.level, entry.message) for entry in full.sync_record] == [("ERROR", "File not found")] * 2
    assert full.last_update is not None and full.last_update.tzinfo is not None

    summaries = [
        SyncItemReadSummaryV1.model_validate(r) for r in in_store(crud_pelorins.list_pelorins, source_id=source_id)
    ]
    assert [s.id for s in summaries] == [ids[n] for n in ("gamma", "beta", "done", "alpha")]

    source = in_store(crud_sync_sources.read_sync_source, source_id)
    assert (source.name, source.connector, source.status, source.owner, source.default_scope, source.config_data) == (
        "A", "local_folder", SyncSourceStatus.ACTIVE, None, "s2", {"path": "/nowhere"},
    )


def test_connector_registry_describes_the_local_folder_connector():
    connectors = get_sync_connectors()
    model = ConnectorRead.model_validate(connectors["local_folder"])
    assert model.name == "local_folder" and model.display_name and model.version
    connectors["local_folder"]["name"] = "changed"
    assert get_sync_connectors()["local_folder"]["name"] == "local_folder"


# --- Report helpers ---------------------------------------------------------------

VANTEL_FIELDS = {
    "message", "sync_api_service", "vantel_service", "vantel_status", "sync_iteration_count", "last_update", "errors",
}
SYNC_ITEM_FIELDS = {
    "message", "sync_item_id", "data_identifier", "dataset_uuid", "sync_priority", "has_priority", "attempts",
    "status", "last_update", "sync_source_name", "sync_source_connector", "sync_source_status",
    "sync_source_owner", "sync_source_default_scope", "sync_source_config_data", "connector_info", "logs",
}


@pytest.mark.parametrize(
    ("template", "fields"),
    [(report_templates.REPORT_TEMPLATE_VANTEL, VANTEL_FIELDS), (report_templates.REPORT_TEMPLATE_SYNC_ITEM, SYNC_ITEM_FIELDS)],
    ids=["vantel", "sync_item"],
)
def test_report_templates_use_exactly_their_named_fields(template, fields):
    used = {name for _, name, _, _ in string.Formatter().parse(template) if name is not None}
    assert used == fields
    values = {name: f"<{name}>" for name in fields}
    text = template.format(**values)
    assert all(value in text for value in values.values())


def test_formatters_write_one_line_per_entry_and_say_when_there_is_none(error_log):
    errors = [SyncStatusErrors.model_validate(r) for r in in_store(crud_sync_status.read_sync_status_errors, 0, 2)]
    lines = report_templates.format_sync_source_errors(errors).splitlines()
    assert len(lines) == 2
    assert errors[0].timestamp.isoformat() in lines[0] and "e5" in lines[0] and "new" in lines[0]
    assert "e4" in lines[1] and "viewed" in lines[1]
    assert report_templates.format_sync_source_errors([]) == report_templates.NO_ERRORS_TEXT

    assert report_templates.format_connector_info(None) == report_templates.NO_CONNECTOR_TEXT
    info = report_templates.format_connector_info(ConnectorRead.model_validate(get_sync_connectors()["local_folder"]))
    assert "local_folder" in info and "1.0.0" in info

    when = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc)

    class Entry:
        time, level, message = when, "ERROR", "File not found"

    assert report_templates.format_sync_record_logs([Entry, Entry]).splitlines() == [
        f"[{when.isoformat()}] ERROR: File not found"
    ] * 2
    assert report_templates.format_sync_record_logs([]) == report_templates.NO_SYNC_RECORDS_TEXT


def test_utils_import_without_the_database_layer():
    code = "import sys, velkor_api.python_api.sync.utils; print('sqlalchemy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"
