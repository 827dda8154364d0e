"""The pelorins module against the real stand-ins: the agent's SQLite store, the agent
program run by the service manager, and the loopback remote server."""

import asyncio
import json
import os
import urllib.request
from pathlib import Path

import pytest

import velkor_api
import velkor_client
import velkor_service_manager
import velkor_vantel
from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
from velkor_client.exceptions import NoServerConfiguredError
from velkor_client.remote.endpoints.auth import login
from velkor_client.settings.folders import get_log_dir
from velkor_client.settings.user_settings import get_user_settings
from velkor_server import DEFAULT_DEMO_USER
from velkor_service_manager.services import vantel as vantel_service
from velkor_vantel import agent
from velkor_vantel.crud.pelorins import PRIORITY_MAX, OrderDirection, SyncItemSortKey, crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_session_context
from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError
from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus
from shared import in_store, wait_until

def ids(models):
    return [model.id for model in models]


# (data identifier, sync priority, synchronized, has priority, attempts, scope)
LAB_ITEMS = [
    ("plates/Alpha_01.tif", 3.0, False, False, 0, "lab"),
    ("plates/beta_02.tif", 7.0, True, False, 1, "lab"),
    ("notes/gamma%.txt", 1.0, False, True, 2, "archive"),
    ("notes/delta_.txt", 5.0, False, False, 3, "field"),
    ("plates/ALPHA_03.tif", 0.5, True, False, 0, "archive"),
    ("raw/epsilon.bin", 9.0, False, False, 1, "lab"),
    ("raw/zeta0.bin", 5.0, False, False, 0, "lab"),
]


@pytest.fixture
def lab():
    """Two sources; the lab source holds LAB_ITEMS (some failed once more, so that status
    and last update vary), the other source one item that no listing of the lab shows.

    Returns the lab source's id and its items as the store has them, in id order.
    """

    async def seed():
        async with get_db_session_context() as db:
            source = await crud_sync_sources.create_sync_source(
                db, name="Lab folder", connector="local_folder", default_scope="lab"
            )
            other = await crud_sync_sources.create_sync_source(db, name="Elsewhere", connector="local_folder")
            await crud_pelorins.create_sync_item(db, sync_source_id=other.id, data_identifier="plates/alpha_x.tif")
            item_ids = []
            for identifier, priority, synchronized, has_priority, attempts, scope in LAB_ITEMS:
                item = await crud_pelorins.create_sync_item(
                    db,
                    sync_source_id=source.id,
                    data_identifier=identifier,
                    sync_priority=priority,
                    synchronized=synchronized,
                    has_priority=has_priority,
                    attempts=attempts,
                    scope_identifier=scope,
                )
                item_ids.append(item.id)
        async with get_db_session_context() as db:
            # Later updates: the last-update order is no longer the id order.
            await crud_pelorins.record_sync_failure(db, item_ids[5], "File not found")
            await crud_pelorins.record_sync_failure(db, item_ids[0], "File not found")
        async with get_db_session_context() as db:
            items = [SyncItemReadSummaryV1.model_validate(await crud_pelorins.read_sync_item(db, i)) for i in item_ids]
        return source.id, items

    source_id, items = asyncio.run(seed())
    return source_id, items


# --- Listing ----------------------------------------------------------------------------------

SORT_VALUES = {
    SyncItemSortKey.ID: lambda item: item.id,
    SyncItemSortKey.DATA_IDENTIFIER: lambda item: item.dataIdentifier,
    SyncItemSortKey.SYNC_PRIORITY: lambda item: item.syncPriority,
    SyncItemSortKey.ATTEMPTS: lambda item: item.attempts,
    SyncItemSortKey.STATUS: lambda item: item.status.value,
    SyncItemSortKey.LAST_UPDATE: lambda item: item.last_update,
}


def expected_order(items, value, descending):
    """The store's rule: by the value, ties by id ascending."""
    by_id = sorted(items, key=lambda item: item.id)
    return ids(sorted(by_id, key=value, reverse=descending))


@pytest.mark.parametrize("direction", list(OrderDirection))
@pytest.mark.parametrize("sort_key", list(SyncItemSortKey))
def test_listing_orders_by_each_sort_key_in_both_directions(pelorins, lab, sort_key, direction):
    source_id, items = lab
    listed = asyncio.run(pelorins.list_pelorins(source_id, order_by=sort_key, order_direction=direction))
    assert all(type(model) is SyncItemReadSummaryV1 for model in listed)
    assert ids(listed) == expected_order(items, SORT_VALUES[sort_key], direction is OrderDirection.DESC)


@pytest.mark.parametrize(
    "order_by, order_direction, descending_priority",
    [(None, None, True), (None, OrderDirection.ASC, False), (None, "asc", False)],
)
def test_without_a_sort_key_the_listing_follows_the_queue(
    pelorins, lab, order_by, order_direction, descending_priority
):
    source_id, items = lab
    listed = asyncio.run(pelorins.list_pelorins(source_id, None, None, None, None, order_by, order_direction))
    assert ids(listed) == expected_order(items, SORT_VALUES[SyncItemSortKey.SYNC_PRIORITY], descending_priority)
    if descending_priority:
        assert listed[0].hasPriority and listed[0].syncPriority == PRIORITY_MAX


def test_plain_text_sort_values_reach_the_store_as_given(pelorins, lab):
    source_id, items = lab
    listed = asyncio.run(pelorins.list_pelorins(source_id, order_by="attempts", order_direction="desc"))
    assert ids(listed) == expected_order(items, SORT_VALUES[SyncItemSortKey.ATTEMPTS], True)


@pytest.mark.parametrize(
    "filters, keep",
    [
        ({}, lambda item: True),
        ({"is_synchronized": True}, lambda item: item.synchronized),
        ({"is_synchronized": False}, lambda item: not item.synchronized),
        ({"has_priority": True}, lambda item: item.hasPriority),
        ({"has_priority": False}, lambda item: not item.hasPriority),
        ({"scope_identifier": "archive"}, lambda item: item.scopeIdentifier == "archive"),
        ({"scope_identifier": "nowhere"}, lambda item: False),
        # The query matches inside the identifier, ASCII letters in any case ...
        ({"query": "alpha"}, lambda item: "alpha" in item.dataIdentifier.lower()),
        # ... and "%" and "_" only themselves.
        ({"query": "%"}, lambda item: "%" in item.dataIdentifier),
        ({"query": "_0"}, lambda item: "_0" in item.dataIdentifier),
        (
            {"is_synchronized": False, "scope_identifier": "lab", "query": "bin"},
            lambda item: not item.synchronized and item.scopeIdentifier == "lab" and "bin" in item.dataIdentifier,
        ),
    ],
)
def test_listing_filters(pelorins, lab, filters, keep):
    source_id, items = lab
    listed = asyncio.run(pelorins.list_pelorins(source_id, order_by=SyncItemSortKey.ID, **filters))
    assert ids(listed) == [item.id for item in items if keep(item)]
    assert all(model.sync_source_id == source_id for model in listed)


def test_listing_pages_through_the_store_order(pelorins, lab):
    source_id, items = lab

    async def pages(size):
        collected = []
        for offset in range(0, len(items) + size, size):
            collected.append(ids(await pelorins.list_pelorins(source_id, offset=offset, limit=size)))
        return collected

    whole = ids(asyncio.run(pelorins.list_pelorins(source_id)))
    assert len(whole) == len(items)
    for size in (1, 2, 3):
        collected = asyncio.run(pages(size))
        assert all(len(page) <= size for page in collected)
        assert [item_id for page in collected for item_id in page] == whole
    assert asyncio.run(pelorins.list_pelorins(source_id, offset=len(items))) == []
    assert asyncio.run(pelorins.list_pelorins(source_id, limit=0)) == []
    assert ids(asyncio.run(pelorins.list_pelorins(source_id, offset=2, limit=3))) == whole[2:5]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p, source_id: p.list_pelorins(source_id + 100), SyncSourceNotFoundError),
        (lambda p, source_id: p.list_pelorins(source_id, offset=-1), ValueError),
        (lambda p, source_id: p.list_pelorins(source_id, order_by="colour"), ValueError),
        (lambda p, source_id: p.get_sync_item(10_000), SyncItemNotFoundError),
        (lambda p, source_id: p.reset_sync_item(10_000), SyncItemNotFoundError),
        (lambda p, source_id: p.prioritize_sync_item(10_000), SyncItemNotFoundError),
        (lambda p, source_id: p.generate_sync_item_report(10_000, "m"), SyncItemNotFoundError),
    ],
    ids=["unknown-source", "negative-offset", "unknown-sort-key", "get", "reset", "prioritize", "report"],
)
def test_the_stores_refusals_reach_the_caller(pelorins, lab, call, error):
    source_id, _ = lab
    with pytest.raises(error):
        asyncio.run(call(pelorins, source_id))


def test_get_sync_item_reads_the_item_in_full(pelorins, lab):
    _, items = lab
    failed = items[5]
    model = asyncio.run(pelorins.get_sync_item(failed.id))
    assert type(model) is SyncItemReadV1
    assert model.model_dump(exclude={"sync_record"}) == failed.model_dump()
    assert [(entry.level, entry.message) for entry in model.sync_record] == [("ERROR", "File not found")]
    assert model.status is SyncItemStatus.ERROR and model.attempts == 2


# --- Resetting and prioritising --------------------------------------------------------------


def test_reset_clears_attempts_synchronized_and_priority_and_requeues_the_item(pelorins, lab):
    _, items = lab
    worn_out = asyncio.run(pelorins.get_sync_item(items[3].id))
    assert worn_out.attempts == 3
    asyncio.run(pelorins.prioritize_sync_item(worn_out.id))

    async def queue():
        async with get_db_session_context() as db:
            return [item.id for item, _ in await crud_pelorins.list_items_to_sync(db, limit=100, max_attempts=3)]

    assert worn_out.id not in asyncio.run(queue())  # failed too often
    assert asyncio.run(pelorins.reset_sync_item(worn_out.id)) is None

    reset = asyncio.run(pelorins.get_sync_item(worn_out.id))
    assert (reset.attempts, reset.synchronized, reset.hasPriority) == (0, False, False)
    assert reset.syncPriority == 5.0  # its own priority again
    assert reset.status is SyncItemStatus.PENDING
    assert worn_out.id in asyncio.run(queue())

    synced = asyncio.run(pelorins.get_sync_item(items[1].id))
    assert synced.synchronized and synced.status is SyncItemStatus.SYNCED
    asyncio.run(pelorins.reset_sync_item(synced.id))
    again = asyncio.run(pelorins.get_sync_item(synced.id))
    assert (again.attempts, again.synchronized, again.status) == (0, False, SyncItemStatus.PENDING)


@pytest.fixture
def folder_items(tmp_path):
    """A local-folder source whose files all exist; items with priorities 9, 5 and 1.

    Returns the item ids, highest priority first.
    """
    folder = tmp_path / "synced-folder"
    folder.mkdir()
    names = ["high.txt", "middle.txt", "low.txt"]
    for name in names:
        (folder / name).write_text(name)

    async def seed():
        async with get_db_session_context() as db:
            source = await crud_sync_sources.create_sync_source(
                db, name="Desk", connector="local_folder", config_data={"path": str(folder)}
            )
            return [
                (await crud_pelorins.create_sync_item(
                    db, sync_source_id=source.id, data_identifier=name, sync_priority=priority
                )).id
                for name, priority in zip(names, (9.0, 5.0, 1.0))
            ]

    return asyncio.run(seed())


def test_a_prioritised_item_is_the_next_one_the_agent_takes(pelorins, folder_items):
    high, middle, low = folder_items
    in_store(crud_sync_status.update_status, SyncLoopStatus.RUNNING)

    assert asyncio.run(pelorins.prioritize_sync_item(low)) is None

    model = asyncio.run(pelorins.get_sync_item(low))
    assert model.hasPriority and model.syncPriority == PRIORITY_MAX
    queue = in_store(crud_pelorins.list_items_to_sync, limit=3, max_attempts=3)
    assert [item.id for item, _ in queue] == [low, high, middle]

    # One pass that takes a single item takes the prioritised one.
    assert asyncio.run(agent.run_iteration(batch_size=1)) is True
    synchronized = {item_id: asyncio.run(pelorins.get_sync_item(item_id)).synchronized for item_id in folder_items}
    assert synchronized == {high: False, middle: False, low: True}


@pytest.fixture
def agent_service(monkeypatch, velkor_home):
    """The sync agent, installed and started through the service manager with a short
    interval; stopped and uninstalled afterwards."""
    import_roots = {
        str(Path(module.__file__).resolve().parent.parent)
        for module in (velkor_api, velkor_client, velkor_vantel, velkor_service_manager)
    }
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([*sorted(import_roots), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", "0.05")
    service = vantel_service.get_service()
    service.install()
    try:
        service.start()
        yield service
    finally:
        try:
            service.stop()
        finally:
            service.uninstall()


def test_the_running_agent_syncs_a_prioritised_item_first(pelorins, folder_items, agent_service):
    high, middle, low = folder_items
    log_file = get_log_dir() / velkor_vantel.LOG_FILE_NAME
    wait_until(lambda: log_file.exists() and "Sync agent started" in log_file.read_text(), "the agent to start")

    # The loop is stopped until told to run, so nothing is taken before the priority is set.
    asyncio.run(pelorins.prioritize_sync_item(low))
    in_store(crud_sync_status.update_status, SyncLoopStatus.RUNNING)

    def all_synced():
        models = [asyncio.run(pelorins.get_sync_item(item_id)) for item_id in folder_items]
        return models if all(model.synchronized for model in models) else None

    models = wait_until(all_synced, "the agent to sync every item")
    assert agent_service.status.running_status.value == "running"
    entry_ids = {
        model.id: in_store(crud_pelorins.read_sync_item, model.id).sync_record[0].id for model in models
    }
    assert entry_ids[low] < entry_ids[high] < entry_ids[middle]


# --- Reports to the remote server -------------------------------------------------------------


@pytest.fixture
def remote_server(remote_server):
    """The loopback server, with the demo user logged in to it."""
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    return remote_server


def read_back_bug_reports(server_url):
    """The reports the logged-in user sent, as the server lists them to that user."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(server_url + "/api/v3/bug-reports", headers=get_user_settings().session_headers())
    with opener.open(request, timeout=30) as response:
        return json.loads(response.read())


def test_a_sync_item_report_reaches_the_remote_server(pelorins, lab, remote_server):
    _, items = lab
    failed = items[0]
    message = "Plate Alpha never arrives"

    assert asyncio.run(pelorins.report_sync_item(failed.id, message)) is None

    (received,) = read_back_bug_reports(remote_server.url)
    assert received["subject"] == "Sync Item BUG REPORT"
    # The same store gives the same text by hand.
    assert received["description"] == asyncio.run(pelorins.get_sync_item_error_report(failed.id, message))
    assert received["description"] == asyncio.run(pelorins.generate_sync_item_report(failed.id, message))
    description = received["description"]
    for fragment in (
        message,
        f"ID:               {failed.id}",
        "plates/Alpha_01.tif",
        "Status:           error",
        f"Last update:      {failed.last_update.isoformat()}",
        "Name:           Lab folder",
        "Owner:          N/A",
        "Default scope:  lab",
        "Display name:  Local folder",
        "ERROR: File not found",
    ):
        assert fragment in description, fragment


def test_without_a_server_the_report_fails_and_the_text_stays_available(pelorins, lab):
    _, items = lab
    with pytest.raises(NoServerConfiguredError):
        asyncio.run(pelorins.report_sync_item(items[0].id, "m"))
    assert "plates/Alpha_01.tif" in asyncio.run(pelorins.get_sync_item_error_report(items[0].id, "m"))
