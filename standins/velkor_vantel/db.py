"""Sessions of the sync agent's store, an SQLite file in the data folder.

The agent process and its callers write to the same file at the same time, so
the database runs in WAL mode with a generous busy timeout.

Engines and sessions follow the suite's one rule for its SQLite files
(``velkor_client._stores``): one engine per file, a fresh one for a file deleted or
replaced, the least recently used closed, every session counted while open. Each
engine's pool keeps a few connections open. The pool never waits for a free
connection (it opens an extra one instead), which keeps it usable from several
event loops one after the other (callers may run several ``asyncio.run`` in one
process): the driver's connections are not tied to a loop, only a waiting pool
would be.

Transactions keep the driver's default: reads run outside a transaction and
the first write begins one. A session therefore never holds a read snapshot
that a concurrent writer could invalidate before it writes itself, and a
writer waits for the lock instead of failing at once.
"""

from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

from sqlalchemy import event, text
from sqlalchemy.ext.asyncio import AsyncConnection, AsyncEngine, AsyncSession, async_sessionmaker, create_async_engine
from sqlalchemy.schema import CreateIndex, CreateTable

from velkor_client._stores import StoreEngines
from velkor_client.settings.folders import get_data_dir
from velkor_vantel.models.tables import Base

DB_FILE_NAME = "vantel.db"

# Seconds a connection waits for another one's write lock before giving up.
BUSY_TIMEOUT_SECONDS = 30.0
# Idle connections each engine keeps open.
POOL_SIZE = 5
# Bytes of WAL file kept after a checkpoint has emptied it.
WAL_SIZE_LIMIT_BYTES = 4 * 1024 * 1024

# Bumped whenever the schema gains something an older store lacks; a store below it is
# upgraded in place when it is opened.
SCHEMA_VERSION = 2

# Substring search over data identifiers: a trigram index kept in step with the items.
_SEARCH_DDL = (
    "CREATE VIRTUAL TABLE IF NOT EXISTS sync_items_search USING fts5("
    "data_identifier, content='sync_items', content_rowid='id', columnsize=0, tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS sync_items_search_insert AFTER INSERT ON sync_items BEGIN "
    "INSERT INTO sync_items_search(rowid, data_identifier) VALUES (new.id, new.data_identifier); END",
    "CREATE TRIGGER IF NOT EXISTS sync_items_search_delete AFTER DELETE ON sync_items BEGIN "
    "INSERT INTO sync_items_search(sync_items_search, rowid, data_identifier) "
    "VALUES ('delete', old.id, old.data_identifier); END",
    "CREATE TRIGGER IF NOT EXISTS sync_items_search_update AFTER UPDATE OF data_identifier ON sync_items BEGIN "
    "INSERT INTO sync_items_search(sync_items_search, rowid, data_identifier) "
    "VALUES ('delete', old.id, old.data_identifier); "
    "INSERT INTO sync_items_search(rowid, data_identifier) VALUES (new.id, new.data_identifier); END",
)

_USER_VERSION = text("PRAGMA user_version")

def get_db_path() -> Path:
    return get_data_dir() / DB_FILE_NAME


def _set_pragmas(dbapi_connection: Any, connection_record: Any) -> None:
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA foreign_keys=ON")
        # In WAL mode NORMAL never corrupts the store; a power cut may drop the last commits.
        cursor.execute("PRAGMA synchronous=NORMAL")
        cursor.execute(f"PRAGMA journal_size_limit={WAL_SIZE_LIMIT_BYTES}")
    finally:
        cursor.close()


def _create_engine(path: Path) -> AsyncEngine:
    engine = create_async_engine(
        f"sqlite+aiosqlite:///{path}",
        pool_size=POOL_SIZE,
        max_overflow=-1,
        hide_parameters=True,
        connect_args={"timeout": BUSY_TIMEOUT_SECONDS},
    )
    event.listen(engine.sync_engine, "connect", _set_pragmas)
    return engine


_engines: StoreEngines[AsyncEngine] = StoreEngines(_create_engine)


def open_session_count() -> int:
    """How many store sessions of this process are open right now."""
    return _engines.open_sessions


async def _upgrade_schema(conn: AsyncConnection) -> None:
    """Creates whatever the store lacks, keeping every row it has."""
    # "IF NOT EXISTS" throughout: the agent and a caller may open the same store at once.
    for table in Base.metadata.sorted_tables:
        await conn.execute(CreateTable(table, if_not_exists=True))
        for index in table.indexes:
            await conn.execute(CreateIndex(index, if_not_exists=True))
    search_exists = await conn.scalar(
        text("SELECT count(*) FROM sqlite_master WHERE name = 'sync_items_search'")
    )
    for statement in _SEARCH_DDL:
        await conn.exec_driver_sql(statement)
    if not search_exists:
        await conn.exec_driver_sql("INSERT INTO sync_items_search(sync_items_search) VALUES ('rebuild')")
    await conn.exec_driver_sql(f"PRAGMA user_version={SCHEMA_VERSION}")


async def _prepare_store(engine: AsyncEngine) -> None:
    async with engine.connect() as conn:
        if await conn.scalar(_USER_VERSION) == SCHEMA_VERSION:
            return
        # One opener upgrades; the others wait on the lock, then find nothing to do.
        await conn.exec_driver_sql("BEGIN IMMEDIATE")
        if await conn.scalar(_USER_VERSION) != SCHEMA_VERSION:
            await _upgrade_schema(conn)
        await conn.commit()


async def _dispose(engines: list[AsyncEngine]) -> None:
    for engine in engines:
        await engine.dispose()


async def dispose_engines() -> None:
    """Closes the idle connections of every store file; the next session starts afresh
    (with the settings of that moment)."""
    await _dispose(_engines.retire_all())


async def _get_ready_engine() -> AsyncEngine:
    path = get_db_path()
    engine, ready = _engines.engine(path)
    await _dispose(_engines.retired())
    if not ready:
        await _prepare_store(engine)
        _engines.mark_ready(path, engine)
    return engine


@asynccontextmanager
async def get_db_session_context() -> AsyncIterator[AsyncSession]:
    """A store session: committed on a normal exit, rolled back on an error.

    The error is always raised again, never suppressed.
    """
    engine = await _get_ready_engine()
    session_factory = async_sessionmaker(engine, expire_on_commit=False)
    with _engines.counted():
        async with session_factory() as session:
            try:
                yield session
            except BaseException:
                await session.rollback()
                raise
            else:
                await session.commit()
