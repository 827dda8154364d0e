"""The agent's loop status and its error log."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Sequence

from sqlalchemy import func, select, text, update
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.ext.asyncio import AsyncSession

from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_vantel.crud._checks import check_non_negative, fetch_or_raise
from velkor_vantel.crud._paging import count_bounded
from velkor_vantel.models.enums import SyncLoopStatus
from velkor_vantel.models.tables import SyncStatus, SyncStatusError, utc_now

# The store keeps exactly one status row, under this id.
_STATUS_ROW_ID = 1

# Records marked read per transaction when all are: some milliseconds of write lock.
MARK_BATCH_SIZE = 1000
# The next unread records up to the newest there was at the start, found in the unread
# records' index.
_MARK_BATCH = text(
    "UPDATE sync_status_errors SET viewed = 1 WHERE id IN ("
    "SELECT id FROM sync_status_errors WHERE viewed = 0 AND id <= :last_id LIMIT :batch)"
)


def _error_record_not_found(error_id: int) -> SyncStatusErrorRecordNotFoundError:
    return SyncStatusErrorRecordNotFoundError(f"Sync-status error record {error_id} not found")


class CRUDSyncStatus:
    async def get_status(self, db: AsyncSession) -> SyncStatus:
        """The status row, created (stopped, no iterations) on first use."""
        record = await self._load_status(db)
        if record is not None:
            return record
        # Insert-or-ignore: the agent and a caller may both create the row at once.
        await db.execute(
            sqlite_insert(SyncStatus)
            .values(
                id=_STATUS_ROW_ID,
                status=SyncLoopStatus.STOPPED,
                sync_iteration_count=0,
                last_update=None,
            )
            .on_conflict_do_nothing(index_elements=[SyncStatus.id])
        )
        record = await self._load_status(db)
        assert record is not None
        return record

    async def _load_status(self, db: AsyncSession) -> SyncStatus | None:
        # populate_existing: the row may have changed in SQL since this session last read it.
        result = await db.execute(
            select(SyncStatus)
            .where(SyncStatus.id == _STATUS_ROW_ID)
            .execution_options(populate_existing=True)
        )
        return result.scalar_one_or_none()

    async def update_status(self, db: AsyncSession, status: SyncLoopStatus | str) -> SyncStatus:
        record = await self.get_status(db)
        record.status = SyncLoopStatus(status)
        await db.flush()
        return record

    async def record_iteration(self, db: AsyncSession) -> SyncStatus:
        """Counts one pass of the sync loop and stamps its time."""
        await self.get_status(db)
        # Incremented in SQL so that no stale count read earlier is written back.
        await db.execute(
            update(SyncStatus)
            .where(SyncStatus.id == _STATUS_ROW_ID)
            .values(
                sync_iteration_count=SyncStatus.sync_iteration_count + 1,
                last_update=utc_now(),
            )
            .execution_options(synchronize_session=False)
        )
        return await self.get_status(db)

    async def read_sync_status_errors(
        self, db: AsyncSession, skip: int = 0, limit: int = 10, viewed: bool | None = None
    ) -> Sequence[SyncStatusError]:
        """One page of error records, newest first, optionally only viewed or unviewed ones."""
        check_non_negative("skip", skip)
        check_non_negative("limit", limit)
        stmt = select(SyncStatusError)
        if viewed is not None:
            stmt = stmt.where(SyncStatusError.viewed == viewed)
        stmt = (
            stmt.order_by(SyncStatusError.timestamp.desc(), SyncStatusError.id.desc())
            .offset(skip)
            .limit(limit)
        )
        return (await db.scalars(stmt)).all()

    async def count_sync_status_errors(
        self, db: AsyncSession, skip: int = 0, limit: int = 10, viewed: bool | None = None
    ) -> int:
        """How many records the error log (only viewed or unviewed ones, if asked) holds
        past ``skip``, counting at most ``limit`` of them."""
        check_non_negative("skip", skip)
        check_non_negative("limit", limit)
        stmt = select(SyncStatusError.id)
        if viewed is not None:
            stmt = stmt.where(SyncStatusError.viewed == viewed)
        return await count_bounded(db, stmt, skip, limit)

    async def set_sync_status_error_viewed(
        self, db: AsyncSession, error_id: int, viewed: bool
    ) -> SyncStatusError:
        record = await fetch_or_raise(db, SyncStatusError, error_id, _error_record_not_found)
        record.viewed = bool(viewed)
        await db.flush()
        return record

    async def mark_all_sync_status_errors_viewed(self, db: AsyncSession) -> int:
        """Marks every record unviewed when the call starts as viewed; returns how many
        this call changed.

        The unread records' index is worked through a batch per transaction: the session
        is committed after each full batch, so the agent and a user's reset get the write
        lock in between, and the last batch is left for the session to commit or roll
        back. A failure part way leaves the records of the committed batches read and the
        others unread, and a later call marks and counts those. Records added meanwhile
        stay unread. Records already loaded in this session are not refreshed."""
        last_id = await db.scalar(select(func.max(SyncStatusError.id)))
        marked = 0
        while True:
            started = time.monotonic()
            result = await db.execute(_MARK_BATCH, {"last_id": last_id, "batch": MARK_BATCH_SIZE})
            changed = int(result.rowcount)  # type: ignore[attr-defined]
            marked += changed
            if changed < MARK_BATCH_SIZE:
                return marked
            await db.commit()
            # A writer waiting for the lock polls it in SQLite's busy handler: leaving the
            # lock free as long as it was held gives it a fair chance to take it.
            await asyncio.sleep(time.monotonic() - started)

    async def add_sync_status_error(
        self, db: AsyncSession, message: str, source: str | None = None
    ) -> SyncStatusError:
        (record,) = await self.add_sync_status_errors(db, [(message, source)])
        return record

    async def add_sync_status_errors(
        self, db: AsyncSession, errors: Sequence[tuple[str, str | None]]
    ) -> list[SyncStatusError]:
        """Adds one unviewed record per (message, source), in that order, in one flush."""
        now = utc_now()
        records = [
            SyncStatusError(timestamp=now, message=message, source=source, viewed=False)
            for message, source in errors
        ]
        if records:
            db.add_all(records)
            await db.flush()
        return records


    async def checkpoint(self, db: AsyncSession) -> None:
        """Copies the write-ahead log back into the store without waiting for anyone, so
        the log can start over (and shrink) at the next write."""
        await db.execute(text("PRAGMA wal_checkpoint(PASSIVE)"))


crud_sync_status = CRUDSyncStatus()
