"""Helpers of the reliability tests: a store seeded with ids no stray integer can reach,
dumps of every row of the store and of the client's local database, and the objects
that misbehave when an argument check converts or tests them."""

from __future__ import annotations

import sqlite3
import uuid
from contextlib import closing
from pathlib import Path
from typing import Any

# Ids of the seeded rows. They are far from 0, 1, -1 and the 64-bit limits, so an argument
# that converts to one of those reaches no row, and a refused or bogus call changes nothing.
SOURCE_ID = 1001
DISABLED_SOURCE_ID = 1002
ITEM_IDS = (1101, 1102, 1103)
VIEWED_ERROR_ID = 2001
UNVIEWED_ERROR_ID = 2002


class Boom(Exception):
    """Raised by the objects below when an argument check converts or tests them."""


class BadIndex:
    def __index__(self) -> int:
        raise Boom("__index__ failed")


class BadInt:
    def __int__(self) -> int:
        raise Boom("__int__ failed")


class BadBool:
    def __bool__(self) -> bool:
        raise Boom("__bool__ failed")


class StrSubclass(str):
    pass


class IntSubclass(int):
    pass


async def seed_store() -> None:
    """Two sources, three items with sync records, three error records and the status row."""
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context
    from velkor_vantel.models.enums import SyncItemStatus, SyncSourceStatus
    from velkor_vantel.models.tables import SyncItem, SyncRecordEntry, SyncSource, SyncStatusError, utc_now

    async with get_db_session_context() as db:
        await crud_sync_status.get_status(db)
        db.add(
            SyncSource(
                id=SOURCE_ID,
                name="Docs",
                connector="local_folder",
                owner="ada",
                default_scope="office",
                config_data={"path": "/nowhere"},
            )
        )
        db.add(SyncSource(id=DISABLED_SOURCE_ID, name="Old", connector="gone", status=SyncSourceStatus.DISABLED))
        await db.flush()  # the items refer to the sources
        for number, item_id in enumerate(ITEM_IDS):
            db.add(
                SyncItem(
                    id=item_id,
                    sync_source_id=SOURCE_ID,
                    dataIdentifier=f"file-{number}.txt",
                    datasetUUID=uuid.UUID(int=number + 1),
                    scopeIdentifier="office",
                    synchronized=number == 0,
                    hasPriority=number == 1,
                    syncPriority=float(number),
                    basePriority=float(number),
                    attempts=number,
                    status=SyncItemStatus.SYNCED if number == 0 else SyncItemStatus.ERROR,
                    last_update=utc_now(),
                    sync_record=[SyncRecordEntry(time=utc_now(), level="ERROR", message=f"failure {number}")],
                )
            )
        for error_id, viewed in ((VIEWED_ERROR_ID, True), (UNVIEWED_ERROR_ID, False), (2003, False)):
            db.add(SyncStatusError(id=error_id, timestamp=utc_now(), message=f"error {error_id}", source="Docs", viewed=viewed))


def dump_database(path: Path) -> dict[str, list[tuple[Any, ...]]]:
    """Every row of every table of the SQLite file, by table name (a full-text index and its
    own tables are left out: they hold nothing but what the tables hold)."""
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        tables = [
            name
            for (name,) in connection.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                "(SELECT name FROM pragma_table_list WHERE type IN ('virtual', 'shadow')) ORDER BY name"
            )
        ]
        return {table: connection.execute(f'SELECT * FROM "{table}" ORDER BY rowid').fetchall() for table in tables}


def integrity_check(path: Path) -> list[str]:
    """SQLite's own verdict on the file: ["ok"] when it is sound."""
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        return [row[0] for row in connection.execute("PRAGMA integrity_check")]


def store_path() -> Path:
    from velkor_vantel.db import get_db_path

    return get_db_path()


def client_database_path() -> Path:
    from velkor_client.local.database import get_database_path

    return get_database_path()


def dump_store() -> dict[str, list[tuple[Any, ...]]]:
    return dump_database(store_path())


def dump_client_database() -> dict[str, list[tuple[Any, ...]]]:
    return dump_database(client_database_path())
