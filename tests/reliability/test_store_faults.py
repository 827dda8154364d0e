"""The real SQLite store failing in the middle of an operation, and handing back
records that are not what the operations expect.

A CRUD call that has already written and then raises: the operation's session is
exited with that very error, the error reaches the caller unchanged, the write is
rolled back (the store's rows are what they were) and no session stays open. Odd
records (None, a record without the attributes read, a model whose validation fails)
end the same way, with a clear error.
"""

from __future__ import annotations

import asyncio
import sqlite3
import types
from typing import Any

import pytest
from pydantic import BaseModel, ValidationError
from sqlalchemy.exc import OperationalError

from reliability_support import ITEM_IDS, SOURCE_ID, UNVIEWED_ERROR_ID, dump_client_database, dump_store, seed_store
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel
from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus, ServiceState
from velkor_vantel import db as store_db
from velkor_vantel.db import open_session_count


class StoreFailure(Exception):
    """What the store raises after it has written."""


class SpySessions:
    """The real session context, wrapped to record what each exit receives."""

    def __init__(self, real):
        self.real = real
        self.exits: list[tuple[Any, Any, Any]] = []

    def __call__(self):
        return SpyContext(self, self.real())


class SpyContext:
    def __init__(self, spy, inner):
        self.spy, self.inner = spy, inner

    async def __aenter__(self):
        return await self.inner.__aenter__()

    async def __aexit__(self, exc_type, exc, traceback):
        self.spy.exits.append((exc_type, exc, traceback))
        return await self.inner.__aexit__(exc_type, exc, traceback)


class CrudProxy:
    """A CRUD object whose method ``method`` runs for real, then ``after(result)`` decides
    what the caller gets (it may raise)."""

    def __init__(self, real, method, after):
        self.real, self.method, self.after = real, method, after

    def __getattr__(self, name):
        real_method = getattr(self.real, name)
        if name != self.method:
            return real_method

        async def call(*args, **kwargs):
            return self.after(await real_method(*args, **kwargs))

        return call


@pytest.fixture
def seeded(velkor_home):
    asyncio.run(seed_store())
    return velkor_home


@pytest.fixture
def sessions(monkeypatch):
    """Both store modules' session context, spied on."""
    spy = SpySessions(store_db.get_db_session_context)
    monkeypatch.setattr(vantel, "get_db_session_context", spy)
    monkeypatch.setattr(pelorins, "get_db_session_context", spy)
    return spy


def running_agent_service():
    """The agent's service as reported running, so that start_vantel only writes the loop status."""
    state = ServiceState(InstallationStatus.INSTALLED, RunningStatus.RUNNING, EnablementStatus.ENABLED)
    service = types.SimpleNamespace(status=state, start=lambda: None, stop=lambda: None)
    return types.SimpleNamespace(get_service=lambda: service)


ITEM = ITEM_IDS[1]

# (case, module whose CRUD object is wrapped, CRUD object name, method, the operation).
# Every method writes (or, for the reads, is the last store call of its operation) before it fails.
STORE_CALLS = [
    ("start_vantel: update_status", vantel, "crud_sync_status", "update_status", lambda: vantel.start_vantel()),
    ("get_sync_status: get_status", vantel, "crud_sync_status", "get_status", lambda: vantel.get_sync_status()),
    (
        "get_sync_errors: read",
        vantel,
        "crud_sync_status",
        "read_sync_status_errors",
        lambda: vantel.get_sync_errors(viewed=False),
    ),
    (
        "set_sync_status_error_viewed",
        vantel,
        "crud_sync_status",
        "set_sync_status_error_viewed",
        lambda: vantel.set_sync_status_error_viewed(UNVIEWED_ERROR_ID, True),
    ),
    (
        "mark_all_sync_status_errors_viewed",
        vantel,
        "crud_sync_status",
        "mark_all_sync_status_errors_viewed",
        lambda: vantel.mark_all_sync_status_errors_viewed(),
    ),
    ("list_pelorins", pelorins, "crud_pelorins", "list_pelorins", lambda: pelorins.list_pelorins(SOURCE_ID)),
    ("get_sync_item", pelorins, "crud_pelorins", "read_sync_item", lambda: pelorins.get_sync_item(ITEM)),
    ("reset_sync_item", pelorins, "crud_pelorins", "update_sync_item", lambda: pelorins.reset_sync_item(ITEM)),
    ("prioritize_sync_item", pelorins, "crud_pelorins", "update_sync_item", lambda: pelorins.prioritize_sync_item(ITEM)),
    (
        "generate_sync_item_report: source",
        pelorins,
        "crud_sync_sources",
        "read_sync_source",
        lambda: pelorins.generate_sync_item_report(ITEM, "why"),
    ),
]


@pytest.mark.parametrize("case, module, crud_name, method, operation", STORE_CALLS, ids=[c[0] for c in STORE_CALLS])
def test_store_failing_after_a_write_rolls_back_and_reaches_the_caller(
    seeded, sessions, monkeypatch, case, module, crud_name, method, operation
):
    monkeypatch.setattr(vantel, "vantel", running_agent_service())
    failure = StoreFailure(f"disk gone during {method}")

    def fail(result):
        raise failure

    monkeypatch.setattr(module, crud_name, CrudProxy(getattr(module, crud_name), method, fail))
    before = dump_store()

    with pytest.raises(StoreFailure) as raised:
        asyncio.run(operation())

    assert raised.value is failure
    # The one session that failed was left with the error; any earlier one closed normally.
    assert sessions.exits[-1][:2] == (StoreFailure, failure)
    assert all(exit == (None, None, None) for exit in sessions.exits[:-1])
    assert open_session_count() == 0
    assert dump_store() == before


def test_the_same_writes_without_the_failure_do_change_the_store(seeded, sessions, monkeypatch):
    # The counterpart of the test above: the writes it rolls back are real writes.
    monkeypatch.setattr(vantel, "vantel", running_agent_service())
    before = dump_store()
    asyncio.run(vantel.set_sync_status_error_viewed(UNVIEWED_ERROR_ID, True))
    asyncio.run(pelorins.prioritize_sync_item(ITEM))
    asyncio.run(vantel.start_vantel())
    after = dump_store()
    for table in ("sync_status_errors", "sync_items", "sync_status"):
        assert after[table] != before[table], table
    assert all(exit == (None, None, None) for exit in sessions.exits)


# Operations that write, for the locked-database case: each reaches a write statement.
WRITES = [c for c in STORE_CALLS if c[0] in (
    "start_vantel: update_status",
    "set_sync_status_error_viewed",
    "mark_all_sync_status_errors_viewed",
    "reset_sync_item",
    "prioritize_sync_item",
)]


@pytest.mark.parametrize("case, module, crud_name, method, operation", WRITES, ids=[c[0] for c in WRITES])
def test_a_write_lock_held_elsewhere_ends_in_a_clear_error_and_changes_nothing(
    seeded, sessions, monkeypatch, request, case, module, crud_name, method, operation
):
    # Another process (the agent, say) holds the store's write lock longer than the busy
    # timeout: the operation fails with SQLite's own error, its session is exited with it,
    # and nothing is written. Reads go on meanwhile (the store runs in WAL mode).
    monkeypatch.setattr(vantel, "vantel", running_agent_service())
    monkeypatch.setattr(store_db, "BUSY_TIMEOUT_SECONDS", 0.2)
    asyncio.run(store_db.dispose_engines())  # pooled connections keep the timeout they were made with
    request.addfinalizer(lambda: asyncio.run(store_db.dispose_engines()))
    before = dump_store()
    status_before = asyncio.run(vantel.get_sync_status())
    holder = sqlite3.connect(store_db.get_db_path(), isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        with pytest.raises(OperationalError, match="database is locked") as raised:
            asyncio.run(operation())
        assert sessions.exits[-1][1] is raised.value
        assert open_session_count() == 0
        assert asyncio.run(vantel.get_sync_status()) == status_before
    finally:
        holder.rollback()
        holder.close()
    assert dump_store() == before
    # With the lock released the same operation goes through.
    asyncio.run(operation())
    assert dump_store() != before


class RefusingModel(BaseModel):
    """A schema model whose validation fails for any record."""

    required_field: int

    @classmethod
    def refuse(cls, record):
        return cls.model_validate({"not": "it"})


def returning(value):
    return lambda result: value


# (case, module, CRUD object, method, what the caller gets instead of the real result,
#  the operation, the error it ends in)
ODD_RECORDS = [
    ("status record None", vantel, "crud_sync_status", "get_status", None, lambda: vantel.get_sync_status(), AttributeError),
    (
        "status record without attributes",
        vantel,
        "crud_sync_status",
        "get_status",
        types.SimpleNamespace(),
        lambda: vantel.get_sync_status(),
        AttributeError,
    ),
    (
        "error page None",
        vantel,
        "crud_sync_status",
        "read_sync_status_errors",
        None,
        lambda: vantel.get_sync_errors(),
        TypeError,
    ),
    (
        "error page holding None",
        vantel,
        "crud_sync_status",
        "read_sync_status_errors",
        [None],
        lambda: vantel.get_sync_errors(),
        ValidationError,
    ),
    (
        "updated error record None",
        vantel,
        "crud_sync_status",
        "set_sync_status_error_viewed",
        None,
        lambda: vantel.set_sync_status_error_viewed(UNVIEWED_ERROR_ID, False),
        ValidationError,
    ),
    (
        "count that is not a number",
        vantel,
        "crud_sync_status",
        "mark_all_sync_status_errors_viewed",
        "three",
        lambda: vantel.mark_all_sync_status_errors_viewed(),
        TypeError,
    ),
    (
        "item listing not iterable",
        pelorins,
        "crud_pelorins",
        "list_pelorins",
        42,
        lambda: pelorins.list_pelorins(SOURCE_ID),
        TypeError,
    ),
    (
        "item listing holding a bare object",
        pelorins,
        "crud_pelorins",
        "list_pelorins",
        [object()],
        lambda: pelorins.list_pelorins(SOURCE_ID),
        ValidationError,
    ),
    ("item record None", pelorins, "crud_pelorins", "read_sync_item", None, lambda: pelorins.get_sync_item(ITEM), ValidationError),
    (
        "item record without sync_source_id",
        pelorins,
        "crud_pelorins",
        "read_sync_item",
        types.SimpleNamespace(id=ITEM),
        lambda: pelorins.generate_sync_item_report(ITEM, "why"),
        AttributeError,
    ),
    (
        "source record None",
        pelorins,
        "crud_sync_sources",
        "read_sync_source",
        None,
        lambda: pelorins.report_sync_item(ITEM, "why"),
        AttributeError,
    ),
]


@pytest.mark.parametrize(
    "case, module, crud_name, method, odd, operation, error", ODD_RECORDS, ids=[c[0] for c in ODD_RECORDS]
)
def test_odd_store_records_end_in_a_clear_error_and_change_nothing(
    seeded, sessions, monkeypatch, case, module, crud_name, method, odd, operation, error
):
    monkeypatch.setattr(module, crud_name, CrudProxy(getattr(module, crud_name), method, returning(odd)))
    before = dump_store()

    with pytest.raises(error) as raised:
        asyncio.run(operation())

    assert sessions.exits[-1][:2] == (type(raised.value), raised.value)
    assert open_session_count() == 0
    assert dump_store() == before


@pytest.mark.parametrize(
    "module, model_name, operation",
    [
        (vantel, "SyncStatusErrors", lambda: vantel.get_sync_errors()),
        (vantel, "SyncStatusErrors", lambda: vantel.set_sync_status_error_viewed(UNVIEWED_ERROR_ID, True)),
        (pelorins, "SyncItemReadSummaryV1", lambda: pelorins.list_pelorins(SOURCE_ID)),
        (pelorins, "SyncItemReadV1", lambda: pelorins.get_sync_item(ITEM)),
        (pelorins, "SyncItemReadV1", lambda: pelorins.get_sync_item_error_report(ITEM, "why")),
    ],
    ids=["get_sync_errors", "set_sync_status_error_viewed", "list_pelorins", "get_sync_item", "item report"],
)
def test_failing_model_validation_rolls_back_the_session(seeded, sessions, monkeypatch, module, model_name, operation):
    monkeypatch.setattr(module, model_name, types.SimpleNamespace(model_validate=RefusingModel.refuse))
    before = dump_store()

    with pytest.raises(ValidationError) as raised:
        asyncio.run(operation())

    assert sessions.exits[-1][:2] == (ValidationError, raised.value)
    assert open_session_count() == 0
    # Even the flag that set_sync_status_error_viewed wrote before the model failed is rolled back.
    assert dump_store() == before


# --- The client's local database --------------------------------------------------------------


@pytest.fixture
def token_holder(velkor_home):
    """A local user holding a token, written straight into the client's database."""
    from velkor_client.local.dao.api_token import dao_api_token
    from velkor_client.local.dao.users import dao_users
    from velkor_client.local.database import dispose_engines, get_db_session_context
    from velkor_client.local.models.kestrins import APIKeyInfo

    with get_db_session_context() as session:
        dao_users.upsert("sub-ada", "Ada", "Lovelace", session)
        dao_api_token.write(
            "sub-ada", APIKeyInfo(uid="uid-1", name="laptop", api_token="secret", server_url="http://127.0.0.1:9"), session
        )
    yield
    dispose_engines()


class OddUsersSession:
    """A local-database session whose token-holder query answers with ``users``."""

    def __init__(self, users):
        self.users = users

    def scalars(self, statement):
        return types.SimpleNamespace(all=lambda: list(self.users))


class OddSessionContext:
    def __init__(self, users, exits):
        self.users, self.exits = users, exits

    def __enter__(self):
        return OddUsersSession(self.users)

    def __exit__(self, exc_type, exc, traceback):
        self.exits.append((exc_type, exc))
        return None


@pytest.mark.parametrize(
    "users, error",
    [
        ([None], AttributeError),
        ([types.SimpleNamespace()], AttributeError),
        ([types.SimpleNamespace(api_token=[("uid", "uid-1")])], AttributeError),
    ],
    ids=["None record", "record without attributes", "token record without get"],
)
@pytest.mark.parametrize("operation", ["list_kestrins", "delete_api_token", "check_api_token"])
def test_odd_local_users_end_in_a_clear_error_before_the_server_is_asked(
    token_holder, monkeypatch, users, error, operation
):
    exits = []
    calls = []
    monkeypatch.setattr(kestrins, "get_db_session_context", lambda: OddSessionContext(users, exits))
    monkeypatch.setattr(kestrins, "api_token_delete", lambda *args: calls.append(("delete", args)))
    monkeypatch.setattr(kestrins, "test_api_token", lambda *args: calls.append(("check", args)))
    before = dump_client_database()
    call = getattr(kestrins, operation)

    with pytest.raises(error) as raised:
        asyncio.run(call() if operation == "list_kestrins" else call("uid-1"))

    assert exits == [(type(raised.value), raised.value)]
    assert calls == []
    assert dump_client_database() == before
