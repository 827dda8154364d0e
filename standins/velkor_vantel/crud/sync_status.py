"""The agent's loop status and its error log."""

from __future__ import annotations

from collections.abc import Sequence

from sqlalchemy import select, text, update
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.ext.asyncio import AsyncSession

from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_vantel.crud._checks import check_non_negative, fetch_or_raise
from velkor_vantel.models.enums import SyncLoopStatus
from velkor_vantel.models.tables import SyncStatus, SyncStatusError, utc_now

# The store keeps exactly one status row, under this id.
_STATUS_ROW_ID = 1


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

    async def set_sync_status_error_viewed(
        self, db: AsyncSession, error_id: int, viewed: bool
    ) -> SyncStatusError:
        record = await fetch_or_raise(db, SyncStatusError, error_id, _error_record_not_found)
        record.viewed = bool(viewed)
        await db.flush()
        return record

    async def mark_all_sync_status_errors_viewed(self, db: AsyncSession) -> int:
        """Marks every unviewed record as viewed; returns how many changed.

        One statement over the unread records' index: its cost follows the records it
        changes, and nothing is read back. Records already loaded in this session are
        not refreshed."""
        result = await db.execute(
            update(SyncStatusError)
            .where(SyncStatusError.viewed.is_(False))
            .values(viewed=True)
            .execution_options(synchronize_session=False)
        )
        return int(result.rowcount)  # type: ignore[attr-defined]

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
