"""Sessions of the sync agent's store, an SQLite file in the data folder.

The agent process and its callers write to the same file at the same time, so
the database runs in WAL mode with a generous busy timeout. Connections are
never pooled: each session opens its own and closes it on exit, which keeps a
connection from outliving the event loop it was made on (callers may run
several ``asyncio.run`` in one process, and the data folder may change between
them).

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

from sqlalchemy import event
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker, create_async_engine
from sqlalchemy.pool import NullPool
from sqlalchemy.schema import CreateIndex, CreateTable

from velkor_client.settings.folders import get_data_dir
from velkor_vantel.models.tables import Base

DB_FILE_NAME = "vantel.db"

# Seconds a connection waits for another one's write lock before giving up.
BUSY_TIMEOUT_SECONDS = 30.0

_engines: dict[Path, AsyncEngine] = {}
_ready: set[Path] = set()
# Sessions of this process entered and not yet left: every caller must bring it back to zero.
_open_sessions = 0


def open_session_count() -> int:
    """How many store sessions of this process are open right now."""
    return _open_sessions


def get_db_path() -> Path:
    return get_data_dir() / DB_FILE_NAME


def _set_pragmas(dbapi_connection: Any, connection_record: Any) -> None:
    cursor = dbapi_connection.cursor()
    try:
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA foreign_keys=ON")
    finally:
        cursor.close()


def _get_engine(path: Path) -> AsyncEngine:
    engine = _engines.get(path)
    if engine is None:
        engine = create_async_engine(
            f"sqlite+aiosqlite:///{path}",
            poolclass=NullPool,
            connect_args={"timeout": BUSY_TIMEOUT_SECONDS},
        )
        event.listen(engine.sync_engine, "connect", _set_pragmas)
        _engines[path] = engine
    return engine


async def _create_tables(engine: AsyncEngine) -> None:
    # "IF NOT EXISTS" rather than create_all's check-then-create: the agent and a
    # caller may both create a fresh database at the same moment.
    async with engine.begin() as conn:
        for table in Base.metadata.sorted_tables:
            await conn.execute(CreateTable(table, if_not_exists=True))
            for index in table.indexes:
                await conn.execute(CreateIndex(index, if_not_exists=True))


async def _get_ready_engine() -> AsyncEngine:
    path = get_db_path()
    engine = _get_engine(path)
    if path not in _ready or not path.exists():
        await _create_tables(engine)
        _ready.add(path)
    return engine


@asynccontextmanager
async def get_db_session_context() -> AsyncIterator[AsyncSession]:
    """A store session: committed on a normal exit, rolled back on an error.

    The error is always raised again, never suppressed.
    """
    global _open_sessions
    engine = await _get_ready_engine()
    session_factory = async_sessionmaker(engine, expire_on_commit=False)
    _open_sessions += 1
    try:
        async with session_factory() as session:
            try:
                yield session
            except BaseException:
                await session.rollback()
                raise
            else:
                await session.commit()
    finally:
        _open_sessions -= 1
