"""The sync store's cost at size, checked where it is decided: the query plans of what the
store runs, the trigram search against the contains-match it replaces, the agent's
bookkeeping against a reset that lands mid-pass, the upgrade of a store made by an older
version, and the pooled sessions."""

import asyncio
import sqlite3
import threading
import time
from contextlib import closing, contextmanager

import pytest
from sqlalchemy.exc import OperationalError
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sqlalchemy import event, insert
from sqlalchemy.engine import Engine
from sqlalchemy.exc import IntegrityError

from velkor_vantel import agent
from velkor_vantel import db as store_db
from velkor_vantel.connectors import local_folder
from velkor_vantel.crud import pelorins as pelorins_crud
from velkor_vantel.crud import sync_status as sync_status_crud
from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey, crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_path, get_db_session_context, open_session_count
from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus
from velkor_vantel.models.tables import SyncItem
from shared import in_store

# --- Query plans ---------------------------------------------------------------------


@contextmanager
def recorded_statements():
    """Every statement the store sends to SQLite meanwhile, with its parameters."""
    statements = []

    def record(conn, cursor, statement, parameters, context, executemany):
        statements.append((statement, parameters[0] if executemany else parameters))

    event.listen(Engine, "before_cursor_execute", record)
    try:
        yield statements
    finally:
        event.remove(Engine, "before_cursor_execute", record)


# Tables whose size grows with the user's data; sources are a handful.
GROWING_TABLES = ("sync_items", "sync_status_errors", "sync_record_entries")


def plan_faults(statements):
    """What is wrong with the plans of these statements: a sort of the rows found, or a walk
    over a growing table that does not seek into an index."""
    faults = []
    with closing(sqlite3.connect(get_db_path())) as connection:
        for statement, parameters in statements:
            words = statement.upper().split()
            # An INSERT of given values has no plan to speak of.
            if words[0] not in ("SELECT", "UPDATE", "INSERT", "DELETE") or "VALUES" in words:
                continue
            rows = connection.execute(f"EXPLAIN QUERY PLAN {statement}", parameters or ()).fetchall()
            for *_, detail in rows:
                if "TEMP B-TREE" in detail:
                    faults.append((statement, detail))
                if detail.startswith("SCAN") and detail.split()[1] in GROWING_TABLES:
                    # An ordered walk of the error log's index stops at the page's end.
                    if not (detail.startswith("SCAN sync_status_errors USING") and "LIMIT" in statement):
                        faults.append((statement, detail))
    return faults


@pytest.fixture
def small_store(tmp_path):
    """Two sources with a few items each (one synchronized, one prioritised, one failed) and
    a few error records, one of them read. Returns the first source's id."""

    async def seed():
        async with get_db_session_context() as db:
            sources = [
                await crud_sync_sources.create_sync_source(
                    db, name=name, connector="local_folder", config_data={"path": str(tmp_path)}
                )
                for name in ("A", "B")
            ]
            for source in sources:
                for number in range(6):
                    await crud_pelorins.create_sync_item(
                        db,
                        sync_source_id=source.id,
                        data_identifier=f"file-{number}.txt",
                        scope_identifier=f"s{number % 2}",
                        sync_priority=float(number),
                        synchronized=number == 0,
                        has_priority=number == 1,
                        attempts=2 if number == 2 else 0,
                    )
            for number in range(3):
                error = await crud_sync_status.add_sync_status_error(db, f"e{number}", source="A")
            await crud_sync_status.set_sync_status_error_viewed(db, error.id, True)
        return sources[0].id

    return asyncio.run(seed())


FIRST_PAGES = [
    pytest.param({}, id="queue order"),
    *(
        pytest.param({"order_by": key, "order_direction": direction}, id=f"{key.value} {direction.value}")
        for key in SyncItemSortKey
        for direction in OrderDirection
    ),
    pytest.param({"is_synchronized": False}, id="not synchronized"),
    pytest.param({"is_synchronized": True}, id="synchronized"),
    pytest.param({"has_priority": True}, id="prioritised"),
    pytest.param({"scope_identifier": "s1"}, id="scope"),
    pytest.param({"query": "fi"}, id="short query"),
    pytest.param({"offset": 4, "limit": 2}, id="offset"),
]


@pytest.mark.parametrize("filters", FIRST_PAGES)
def test_every_listing_seeks_its_page_through_an_index(small_store, filters):
    with recorded_statements() as statements:
        records = in_store(crud_pelorins.list_pelorins, source_id=small_store, **filters)
    assert records or filters.get("offset")  # the page was really read
    assert plan_faults(statements) == []


def test_a_page_with_items_is_one_query_and_only_an_empty_one_looks_the_source_up(small_store):
    with recorded_statements() as statements:
        assert in_store(crud_pelorins.list_pelorins, source_id=small_store, limit=2)
    assert [statement.split()[0] for statement, _ in statements] == ["SELECT"]
    assert "sync_sources" not in statements[0][0]

    with recorded_statements() as statements:
        assert in_store(crud_pelorins.list_pelorins, source_id=small_store, offset=6) == []
        assert in_store(crud_pelorins.count_pelorins, source_id=small_store, offset=6, limit=5) == 0
    assert sum("FROM sync_sources" in statement for statement, _ in statements) == 2


def test_an_item_is_read_with_its_records_in_one_indexed_query(small_store):
    (item,) = in_store(crud_pelorins.list_pelorins, source_id=small_store, query="file-3")
    for message in ("first", "second", "third"):
        in_store(crud_pelorins.record_sync_failure, item.id, message)
    with recorded_statements() as statements:
        read = in_store(crud_pelorins.read_sync_item, item.id)
    assert [entry.message for entry in read.sync_record] == ["first", "second", "third"]
    assert len(statements) == 1
    assert plan_faults(statements) == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: in_store(crud_sync_status.read_sync_status_errors, 0, 10), id="errors"),
        pytest.param(lambda: in_store(crud_sync_status.read_sync_status_errors, 1, 10, viewed=False), id="unread"),
        pytest.param(lambda: in_store(crud_sync_status.read_sync_status_errors, 0, 10, viewed=True), id="read"),
        pytest.param(lambda: in_store(crud_sync_status.mark_all_sync_status_errors_viewed), id="mark all read"),
        pytest.param(lambda: in_store(crud_pelorins.list_items_to_sync, limit=5, max_attempts=3), id="queue"),
    ],
)
def test_error_log_and_queue_reads_seek_through_an_index(small_store, call):
    with recorded_statements() as statements:
        assert call()
    assert plan_faults(statements) == []


WINDOWS = [(0, 100), (1, 2), (4, 100)]  # (offset, limit): all of it, a bounded count, past the end


@pytest.mark.parametrize(("offset", "limit"), WINDOWS)
@pytest.mark.parametrize(
    "filters",
    [{}, {"is_synchronized": False}, {"has_priority": True}, {"scope_identifier": "s1"}, {"query": "fi"}, {"query": "E-3"}],
    ids=str,
)
def test_counting_past_a_page_agrees_with_the_listing_and_seeks_through_an_index(small_store, filters, offset, limit):
    listed = in_store(crud_pelorins.list_pelorins, source_id=small_store, **filters)
    with recorded_statements() as statements:
        counted = in_store(crud_pelorins.count_pelorins, source_id=small_store, offset=offset, limit=limit, **filters)
    assert counted == min(limit, max(0, len(listed) - offset))
    assert plan_faults(statements) == []


@pytest.mark.parametrize(("offset", "limit"), WINDOWS)
@pytest.mark.parametrize("viewed", [None, False, True])
def test_counting_past_a_page_of_errors_agrees_with_the_listing(small_store, viewed, offset, limit):
    listed = in_store(crud_sync_status.read_sync_status_errors, 0, 100, viewed=viewed)
    with recorded_statements() as statements:
        counted = in_store(crud_sync_status.count_sync_status_errors, offset, limit, viewed=viewed)
    assert counted == min(limit, max(0, len(listed) - offset))
    assert plan_faults(statements) == []


def test_an_agent_pass_seeks_through_indexes_only(small_store):
    in_store(crud_sync_status.update_status, SyncLoopStatus.RUNNING)
    with recorded_statements() as statements:
        assert asyncio.run(agent.run_iteration(batch_size=3))
    assert any("ix_sync_items_queue" in statement for statement, _ in statements)
    assert plan_faults(statements) == []


def test_a_search_fetches_its_few_candidates_by_id_instead_of_walking_the_source(small_store):
    with recorded_statements() as statements:
        (found,) = in_store(crud_pelorins.list_pelorins, source_id=small_store, query="LE-3")
    assert found.dataIdentifier == "file-3.txt"
    (listing,) = [(s, p) for s, p in statements if s.lstrip().startswith("SELECT sync_items.")]
    with closing(sqlite3.connect(get_db_path())) as connection:
        plan = [row[-1] for row in connection.execute(f"EXPLAIN QUERY PLAN {listing[0]}", listing[1])]
    assert plan[0] == "SEARCH sync_items USING INTEGER PRIMARY KEY (rowid=?)", plan
    # What is sorted is bounded by the candidates' limit; a full scan would show here.
    assert [fault for fault in plan_faults([listing]) if "TEMP B-TREE" not in fault[1]] == []


def test_a_very_long_query_is_scanned_without_the_index(small_store):
    # As before the index: the scan's pattern is longer than SQLite takes, which is an error of
    # the store; the index is not asked (its phrase would take hours).
    with recorded_statements() as statements, pytest.raises(OperationalError, match="pattern too complex"):
        in_store(crud_pelorins.list_pelorins, source_id=small_store, query="x" * (10 * 1024 * 1024))
    assert not any("sync_items_search" in statement for statement, _ in statements)


def test_the_plan_check_sees_a_sort_and_a_full_scan(small_store):
    # The check above is only worth something if it catches the plans it forbids.
    faults = plan_faults([
        ("SELECT * FROM sync_items WHERE scope_identifier = ? ORDER BY dataset_uuid LIMIT 5", ("s1",)),
    ])
    assert any("TEMP B-TREE" in detail for _, detail in faults)
    assert any(detail.startswith("SCAN sync_items") for _, detail in faults)


# --- Substring search ------------------------------------------------------------------

# Letters in both cases, LIKE's own wildcards, the search syntax's quote, non-ASCII letters
# whose case only Unicode folds, and a NUL.
ALPHABET = "aAbB%_/\"' .éÉßẞ\x00"
identifiers = st.lists(st.text(ALPHABET, min_size=0, max_size=8), min_size=1, max_size=12)


def contains_match(identifier, query):
    """The listing's rule: a substring, case-insensitive for ASCII letters only."""
    ascii_lower = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
    return query.translate(ascii_lower) in identifier.translate(ascii_lower)


@st.composite
def identifiers_and_query(draw):
    names = draw(identifiers)
    source = draw(st.sampled_from(names))
    start = draw(st.integers(0, len(source)))
    # Often a piece of an identifier with its ASCII case flipped, so that there are matches.
    piece = source[start : start + draw(st.integers(0, 6))]
    query = draw(st.one_of(st.just(piece.swapcase()), st.just(piece), st.text(ALPHABET, max_size=5)))
    return names, query


@pytest.fixture(scope="module")
def search_home(tmp_path_factory):
    return tmp_path_factory.mktemp("search-home")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=identifiers_and_query(), narrow_limit=st.sampled_from([2, 5000]))
def test_search_returns_exactly_what_the_scan_returns(search_home, monkeypatch, case, narrow_limit):
    names, query = case
    with monkeypatch.context() as patch:
        patch.setenv("VELKOR_HOME", str(search_home))
        # A low limit sends searches with a few candidates down the walking path too.
        patch.setattr(pelorins_crud, "SEARCH_NARROW_LIMIT", narrow_limit)

        async def search(db, source_id):
            found = await crud_pelorins.list_pelorins(
                db, source_id=source_id, query=query, order_by=SyncItemSortKey.ID
            )
            return [item.dataIdentifier for item in found]

        async def scenario():
            async with get_db_session_context() as db:
                source = await crud_sync_sources.create_sync_source(db, name="S", connector="local_folder")
                for name in names:
                    await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=name)
            async with get_db_session_context() as db:
                found = await search(db, source.id)
                candidates = await crud_pelorins._search_candidates(db, query)
                patch.setattr(pelorins_crud, "SEARCH_MIN_LENGTH", 10**6)  # the plain scan
                scanned = await search(db, source.id)
            return found, candidates, scanned

        found, candidates, scanned = asyncio.run(scenario())

    assert found == scanned
    if "\x00" not in query + "".join(names):
        # (SQLite's LIKE ends a text at a NUL: there the scan's answer is the rule.)
        assert found == [name for name in names if contains_match(name, query)]
        if len(query) >= 3 and narrow_limit == 5000:
            assert candidates is not None  # the trigram index was used


def test_search_follows_renamed_and_deleted_items(small_store):
    async def scenario():
        async with get_db_session_context() as db:
            first, second = (
                await crud_pelorins.list_pelorins(db, source_id=small_store, query="file-", order_by="id")
            )[:2]
            first.dataIdentifier = "renamed.bin"
            await db.delete(second)
        async with get_db_session_context() as db:
            search = crud_pelorins.list_pelorins
            return (
                [item.id for item in await search(db, source_id=small_store, query="RENAMED")],
                [item.id for item in await search(db, source_id=small_store, query="file-", order_by="id")],
                first.id,
                second.id,
            )

    renamed, still_files, first_id, second_id = asyncio.run(scenario())
    assert renamed == [first_id]
    assert first_id not in still_files and second_id not in still_files and len(still_files) == 4


# --- The agent against a concurrent reset ----------------------------------------------


def test_a_reset_during_a_pass_is_not_undone_by_the_pass(tmp_path, monkeypatch):
    """Items at their last attempt fail again while a user resets some of them mid-pass
    (after the agent read its batch, before it wrote the outcomes): a reset item counts
    this failure from zero and stays in the queue; the others are used up."""

    async def seed():
        async with get_db_session_context() as db:
            source = await crud_sync_sources.create_sync_source(
                db, name="Lab", connector="local_folder", config_data={"path": str(tmp_path)}
            )
            items = [
                await crud_pelorins.create_sync_item(
                    db, sync_source_id=source.id, data_identifier=f"gone-{n}.txt", attempts=2
                )
                for n in range(6)
            ]
            await crud_sync_status.update_status(db, SyncLoopStatus.RUNNING)
        return [item.id for item in items]

    ids = asyncio.run(seed())
    reset_ids = set(ids[::2])
    real_sync = local_folder.LocalFolderConnector.sync

    def sync_while_a_user_resets(self, config_data, data_identifier):
        item_id = ids[int(data_identifier.split("-")[1].split(".")[0])]
        if item_id in reset_ids:
            # The user's call runs on its own connection and event loop, as another caller's would.
            reset = lambda: in_store(  # noqa: E731
                crud_pelorins.update_sync_item, item_id, attempts=0, synchronized=False, has_priority=False
            )
            thread = threading.Thread(target=reset)
            thread.start()
            thread.join()
        real_sync(self, config_data, data_identifier)

    monkeypatch.setattr(local_folder.LocalFolderConnector, "sync", sync_while_a_user_resets)
    assert asyncio.run(agent.run_iteration())

    for item_id in ids:
        item = in_store(crud_pelorins.read_sync_item, item_id)
        expected = 1 if item_id in reset_ids else 3
        assert (item.attempts, item.status, item.sync_record[-1].level) == (expected, SyncItemStatus.ERROR, "ERROR")
    queue = in_store(crud_pelorins.list_items_to_sync, limit=10, max_attempts=3)
    assert {item.id for item, _ in queue} == reset_ids


# --- Marking every error read ------------------------------------------------------------

def unread_ids():
    with closing(sqlite3.connect(get_db_path())) as connection:
        return [id for (id,) in connection.execute("SELECT id FROM sync_status_errors WHERE viewed = 0 ORDER BY id")]


def add_errors(count):
    records = in_store(crud_sync_status.add_sync_status_errors, [(f"e{n}", "A") for n in range(count)])
    return [record.id for record in records]


def test_marking_all_read_fails_half_way_with_the_committed_batches_read_and_the_rest_unread(monkeypatch):
    ids = add_errors(7)
    monkeypatch.setattr(sync_status_crud, "MARK_BATCH_SIZE", 2)
    batches = []

    def fail_the_third_batch(conn, cursor, statement, parameters, context, executemany):
        if statement.startswith("UPDATE sync_status_errors SET viewed = 1"):
            batches.append(statement)
            if len(batches) == 3:
                raise RuntimeError("disk gone")

    event.listen(Engine, "before_cursor_execute", fail_the_third_batch)
    try:
        with pytest.raises(RuntimeError, match="disk gone"):
            in_store(crud_sync_status.mark_all_sync_status_errors_viewed)
    finally:
        event.remove(Engine, "before_cursor_execute", fail_the_third_batch)
    assert open_session_count() == 0
    # Two batches were committed whole; nothing of the failed one was.
    assert unread_ids() == ids[4:]
    assert in_store(crud_sync_status.mark_all_sync_status_errors_viewed) == 3
    assert unread_ids() == []


def test_a_writer_gets_the_lock_between_batches_and_the_count_stays_exact(monkeypatch):
    """Another connection writes (as the agent does, adding error records) in short
    transactions while every record is marked read. It gets its turns while the marking
    runs; the count is exactly what this call changed; what it adds after the start stays
    unread."""
    original = add_errors(3000)
    monkeypatch.setattr(sync_status_crud, "MARK_BATCH_SIZE", 100)
    started, stop = threading.Event(), threading.Event()
    unread_seen_by_writer = []

    def writer():
        with closing(sqlite3.connect(get_db_path(), timeout=30, isolation_level=None)) as connection:
            while not stop.is_set():
                connection.execute("BEGIN IMMEDIATE")
                (unread,) = connection.execute(
                    "SELECT count(*) FROM sync_status_errors WHERE viewed = 0 AND id <= ?", (original[-1],)
                ).fetchone()
                connection.execute(
                    "INSERT INTO sync_status_errors (timestamp, message, viewed) VALUES (datetime(), 'meanwhile', 0)"
                )
                connection.execute("COMMIT")
                unread_seen_by_writer.append(unread)
                started.set()
                time.sleep(0.002)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        started.wait(30)
        marked = in_store(crud_sync_status.mark_all_sync_status_errors_viewed)
    finally:
        stop.set()
        thread.join()

    assert any(0 < unread < len(original) for unread in unread_seen_by_writer), unread_seen_by_writer
    with closing(sqlite3.connect(get_db_path())) as connection:
        rows = connection.execute("SELECT id, viewed FROM sync_status_errors ORDER BY id").fetchall()
    assert all(viewed for id, viewed in rows if id <= original[-1])
    meanwhile = [viewed for id, viewed in rows if id > original[-1]]
    # The writer's records from before the call started are marked, the later ones not.
    assert meanwhile == sorted(meanwhile, reverse=True) and 0 in meanwhile
    assert marked == len(original) + sum(meanwhile)


# --- An older store ----------------------------------------------------------------------

# The schema of the first version of the store: no listing indexes, no search index.
OLD_STORE_DDL = """
CREATE TABLE sync_sources (
    id INTEGER NOT NULL, name VARCHAR(255) NOT NULL, connector VARCHAR(64) NOT NULL,
    status VARCHAR(16) NOT NULL, owner VARCHAR(255), default_scope VARCHAR(255),
    config_data JSON NOT NULL, PRIMARY KEY (id));
CREATE TABLE sync_status (
    id INTEGER NOT NULL, status VARCHAR(16) NOT NULL, sync_iteration_count INTEGER NOT NULL,
    last_update DATETIME, PRIMARY KEY (id));
CREATE TABLE sync_status_errors (
    id INTEGER NOT NULL, timestamp DATETIME NOT NULL, message TEXT NOT NULL, source VARCHAR(255),
    viewed BOOLEAN NOT NULL, PRIMARY KEY (id));
CREATE INDEX ix_sync_status_errors_timestamp ON sync_status_errors (timestamp);
CREATE TABLE sync_items (
    id INTEGER NOT NULL, sync_source_id INTEGER NOT NULL, data_identifier VARCHAR(1024) NOT NULL,
    dataset_uuid CHAR(32), scope_identifier VARCHAR(255), synchronized BOOLEAN NOT NULL,
    has_priority BOOLEAN NOT NULL, sync_priority FLOAT NOT NULL, base_priority FLOAT NOT NULL,
    attempts INTEGER NOT NULL, status VARCHAR(16) NOT NULL, last_update DATETIME, PRIMARY KEY (id),
    FOREIGN KEY(sync_source_id) REFERENCES sync_sources (id) ON DELETE CASCADE);
CREATE INDEX ix_sync_items_sync_source_id ON sync_items (sync_source_id);
CREATE TABLE sync_record_entries (
    id INTEGER NOT NULL, sync_item_id INTEGER NOT NULL, time DATETIME NOT NULL, level VARCHAR(16) NOT NULL,
    message TEXT NOT NULL, PRIMARY KEY (id),
    FOREIGN KEY(sync_item_id) REFERENCES sync_items (id) ON DELETE CASCADE);
CREATE INDEX ix_sync_record_entries_sync_item_id ON sync_record_entries (sync_item_id);
INSERT INTO sync_sources VALUES (1, 'Old', 'local_folder', 'active', NULL, 's', '{}');
INSERT INTO sync_status VALUES (1, 'running', 41, '2025-05-05 05:05:05.000000');
INSERT INTO sync_status_errors VALUES (1, '2025-05-05 05:05:05.000000', 'old error', 'Old', 0);
INSERT INTO sync_items VALUES
    (1, 1, 'Report-2024.PDF', NULL, 's', 0, 0, 3.0, 3.0, 1, 'error', '2025-05-05 05:05:05.000000'),
    (2, 1, 'notes.md', NULL, 's', 1, 0, 1.0, 1.0, 0, 'synced', '2025-05-05 05:05:05.000000');
INSERT INTO sync_record_entries VALUES (1, 1, '2025-05-05 05:05:05.000000', 'ERROR', 'File not found');
"""


def test_a_store_of_an_older_version_is_upgraded_in_place_keeping_its_rows():
    path = get_db_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    with closing(sqlite3.connect(path)) as connection:
        connection.executescript(OLD_STORE_DDL)

    status = in_store(crud_sync_status.get_status)
    assert (status.status, status.sync_iteration_count) == (SyncLoopStatus.RUNNING, 41)
    old_item = in_store(crud_pelorins.read_sync_item, 1)
    assert (old_item.dataIdentifier, old_item.attempts, [e.message for e in old_item.sync_record]) == (
        "Report-2024.PDF", 1, ["File not found"],
    )
    # Rows written before the upgrade are found through the new search index.
    assert [i.id for i in in_store(crud_pelorins.list_pelorins, source_id=1, query="report-2024")] == [1]
    assert [i.id for i, _ in in_store(crud_pelorins.list_items_to_sync, limit=5, max_attempts=3)] == [1]
    assert [e.message for e in in_store(crud_sync_status.read_sync_status_errors, 0, 5, viewed=False)] == [
        "old error"
    ]

    with closing(sqlite3.connect(path)) as connection:
        names = {name for (name,) in connection.execute("SELECT name FROM sqlite_master")}
        version = connection.execute("PRAGMA user_version").fetchone()[0]
    expected = {index.name for table in store_db.Base.metadata.tables.values() for index in table.indexes}
    assert expected <= names and "sync_items_search" in names
    assert version == store_db.SCHEMA_VERSION


# --- Pooled sessions -------------------------------------------------------------------


async def raw_connection(db):
    return (await (await db.connection()).get_raw_connection()).driver_connection


def test_sessions_reuse_pooled_connections_across_event_loops_and_count_exactly():
    async def one_session():
        async with get_db_session_context() as db:
            assert open_session_count() == 1
            return await raw_connection(db)

    first = asyncio.run(one_session())
    assert asyncio.run(one_session()) is first  # a new event loop, the same connection
    assert open_session_count() == 0

    class Boom(Exception):
        pass

    async def many_at_once():
        async def hold(gate):
            async with get_db_session_context() as db:
                await raw_connection(db)
                await gate.wait()

        gate = asyncio.Event()
        tasks = [asyncio.create_task(hold(gate)) for _ in range(3 * store_db.POOL_SIZE)]
        while open_session_count() < len(tasks):
            await asyncio.sleep(0.01)
        gate.set()
        await asyncio.gather(*tasks)
        with pytest.raises(Boom):
            async with get_db_session_context():
                raise Boom

    asyncio.run(many_at_once())
    assert open_session_count() == 0
    pool = store_db._engines.cached(get_db_path()).sync_engine.pool
    assert (pool.checkedout(), pool.checkedin()) == (0, store_db.POOL_SIZE)


@pytest.mark.parametrize("change", ["deleted", "replaced"])
def test_a_deleted_or_replaced_store_file_gets_fresh_connections(change):
    in_store(crud_sync_sources.create_sync_source, name="before", connector="local_folder")
    path = get_db_path()
    for suffix in ("", "-wal", "-shm"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)
    if change == "replaced":
        with closing(sqlite3.connect(path)) as connection:
            connection.executescript(OLD_STORE_DDL)

    created = in_store(crud_sync_sources.create_sync_source, name="after", connector="local_folder")
    with closing(sqlite3.connect(path)) as connection:
        names = [name for (name,) in connection.execute("SELECT name FROM sync_sources ORDER BY id")]
    assert names == (["Old", "after"] if change == "replaced" else ["after"])
    assert created.id == len(names)


def test_errors_of_the_store_never_show_their_parameters():
    async def insert_orphan():
        async with get_db_session_context() as db:
            await db.execute(insert(SyncItem).values(
                sync_source_id=999, data_identifier="secret-name-4711", synchronized=False, has_priority=False,
                sync_priority=0.0, base_priority=0.0, attempts=0, status="pending",
            ))

    with pytest.raises(IntegrityError) as raised:
        asyncio.run(insert_orphan())
    assert "FOREIGN KEY" in str(raised.value) and "secret-name-4711" not in str(raised.value)


def test_an_item_listed_without_its_records_has_them_when_read_in_the_same_session(small_store):
    async def scenario():
        async with get_db_session_context() as db:
            (listed,) = await crud_pelorins.list_pelorins(db, source_id=small_store, query="file-2")
            await crud_pelorins.record_sync_failure(db, listed.id, "File not found")
            read = await crud_pelorins.read_sync_item(db, listed.id)
            return read is listed, [(entry.level, entry.message) for entry in read.sync_record], read.attempts

    assert asyncio.run(scenario()) == (True, [("ERROR", "File not found")], 3)


def test_the_agent_takes_full_batches_back_to_back_and_rests_only_once_drained(tmp_path, monkeypatch):
    async def seed():
        async with get_db_session_context() as db:
            source = await crud_sync_sources.create_sync_source(
                db, name="Lab", connector="local_folder", config_data={"path": str(tmp_path)}
            )
            for n in range(5):
                (tmp_path / f"f{n}").write_text("x")
                await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=f"f{n}")
            await crud_sync_status.update_status(db, SyncLoopStatus.RUNNING)

    asyncio.run(seed())
    monkeypatch.setattr(agent, "BATCH_SIZE", 2)
    checkpoints = []
    real_checkpoint = crud_sync_status.checkpoint

    async def counted_checkpoint(db):
        checkpoints.append(True)
        await real_checkpoint(db)

    monkeypatch.setattr(crud_sync_status, "checkpoint", counted_checkpoint)

    async def scenario():
        stop = asyncio.Event()
        # An hour between passes: the queue only drains if full batches follow each other at once.
        running = asyncio.create_task(agent.run_agent(3600, stop))
        while not checkpoints:
            await asyncio.sleep(0.01)
        stop.set()
        await running
        async with get_db_session_context() as db:
            queue = await crud_pelorins.list_items_to_sync(db, limit=10, max_attempts=3)
            return queue, (await crud_sync_status.get_status(db)).sync_iteration_count

    queue, passes = asyncio.run(asyncio.wait_for(scenario(), 60))
    assert queue == [] and passes == 3  # 2 + 2 + 1 items, then a rest that the stop ended
    assert len(checkpoints) == 1
