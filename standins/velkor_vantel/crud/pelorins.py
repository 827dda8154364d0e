"""Sync items: listing, reading, updating, and the agent's queue."""

from __future__ import annotations

import sys
import uuid
from collections.abc import Sequence
from enum import Enum
from typing import Any, cast

from sqlalchemy import ColumnElement, Select, Table, bindparam, literal_column, select, text, update
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.orm import joinedload, raiseload

from velkor_vantel.crud._checks import check_non_negative, fetch_or_raise
from velkor_vantel.crud._paging import count_bounded
from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError
from velkor_vantel.models.enums import SyncItemStatus, SyncSourceStatus
from velkor_vantel.models.tables import (
    QUEUE_MAX_ATTEMPTS,
    SyncItem,
    SyncRecordEntry,
    SyncSource,
    UTCDateTime,
    utc_now,
)

# Sync priority of a prioritised item: nothing can be queued before it.
PRIORITY_MAX = sys.float_info.max

# The trigram index finds substrings of at least this many characters.
SEARCH_MIN_LENGTH = 3
# A longer query is scanned: the trigram phrase costs in proportion to its length (a 10 MB
# query would keep the index busy for hours), and no data identifier is that long.
SEARCH_MAX_LENGTH = 1024
# A search whose matches (over all sources) reach this count walks the listing's own order
# instead: matches are then dense enough that a page fills quickly, while sorting them all
# would cost more and more.
SEARCH_NARROW_LIMIT = 5000

_SEARCH_IDS = text(
    "SELECT rowid FROM sync_items_search WHERE sync_items_search MATCH :phrase LIMIT :limit"
)

_ITEMS = cast(Table, SyncItem.__table__)
# The agent's queue within one source, straight from the index that holds it.
_QUEUE_HEAD = text(
    "SELECT sync_priority, id FROM sync_items INDEXED BY ix_sync_items_queue "
    f"WHERE sync_source_id = :source_id AND synchronized = 0 AND attempts < {QUEUE_MAX_ATTEMPTS} "
    "ORDER BY sync_priority DESC, id LIMIT :limit"
)
# Only for an item that is still there: a deleted item's entry would break the foreign key.
_ADD_RECORD_ENTRY = text(
    "INSERT INTO sync_record_entries (sync_item_id, time, level, message) "
    "SELECT :sync_item_id, :time, :level, :message "
    "WHERE EXISTS (SELECT 1 FROM sync_items WHERE id = :sync_item_id)"
).bindparams(bindparam("time", type_=UTCDateTime))


class SyncItemSortKey(str, Enum):
    ID = "id"
    DATA_IDENTIFIER = "data_identifier"
    SYNC_PRIORITY = "sync_priority"
    ATTEMPTS = "attempts"
    STATUS = "status"
    LAST_UPDATE = "last_update"


class OrderDirection(str, Enum):
    ASC = "asc"
    DESC = "desc"


_SORT_COLUMNS: dict[SyncItemSortKey, Any] = {
    SyncItemSortKey.ID: SyncItem.id,
    SyncItemSortKey.DATA_IDENTIFIER: SyncItem.dataIdentifier,
    SyncItemSortKey.SYNC_PRIORITY: SyncItem.syncPriority,
    SyncItemSortKey.ATTEMPTS: SyncItem.attempts,
    SyncItemSortKey.STATUS: SyncItem.status,
    SyncItemSortKey.LAST_UPDATE: SyncItem.last_update,
}


def _order_clauses(
    order_by: SyncItemSortKey | str | None, order_direction: OrderDirection | str | None
) -> list[ColumnElement[Any]]:
    """Ordering of a listing; ties are always broken by id, ascending.

    Without a sort key the listing follows the queue: sync priority, highest
    first unless a direction says otherwise. A sort key without a direction
    sorts ascending.
    """
    if order_by is None:
        key = SyncItemSortKey.SYNC_PRIORITY
        direction = OrderDirection(order_direction) if order_direction else OrderDirection.DESC
    else:
        key = SyncItemSortKey(order_by)
        direction = OrderDirection(order_direction) if order_direction else OrderDirection.ASC
    column = _SORT_COLUMNS[key]
    primary = column.desc() if direction is OrderDirection.DESC else column.asc()
    if key is SyncItemSortKey.ID:
        return [primary]
    return [primary, SyncItem.id.asc()]


class CRUDPelorins:
    async def list_pelorins(
        self,
        db: AsyncSession,
        *,
        source_id: int,
        is_synchronized: bool | None = None,
        has_priority: bool | None = None,
        scope_identifier: str | None = None,
        order_by: SyncItemSortKey | str | None = None,
        order_direction: OrderDirection | str | None = None,
        offset: int = 0,
        limit: int = 100,
        query: str | None = None,
    ) -> Sequence[SyncItem]:
        """The items of one source, filtered, ordered and paged.

        ``query`` keeps items whose data identifier contains it (case-insensitive
        for ASCII letters; ``%`` and ``_`` match themselves).
        """
        check_non_negative("offset", offset)
        check_non_negative("limit", limit)
        clauses = _order_clauses(order_by, order_direction)
        stmt = await self._listing(
            db,
            select(SyncItem),
            source_id,
            is_synchronized=is_synchronized,
            has_priority=has_priority,
            scope_identifier=scope_identifier,
            query=query,
        )
        # A listing shows no sync records: leaving them out saves a query and a third of the
        # cost of a page. Reading one of these items later loads its records.
        stmt = stmt.options(raiseload(SyncItem.sync_record)).order_by(*clauses).offset(offset).limit(limit)
        page = (await db.scalars(stmt)).all()
        if not page:
            await self._check_source(db, source_id)
        return page

    async def count_pelorins(
        self, db: AsyncSession, *, source_id: int, offset: int = 0, limit: int, **filters: Any
    ) -> int:
        """How many items the listing with these filters (those of ``list_pelorins``) holds
        past ``offset``, counting at most ``limit`` of them: a walk of at most
        ``offset + limit`` entries of the index the filters pick, however large the source."""
        check_non_negative("offset", offset)
        check_non_negative("limit", limit)
        # Any order counts the same rows, so none is asked for and the cheapest index serves.
        stmt = await self._listing(db, select(SyncItem.id), source_id, **filters)
        count = await count_bounded(db, stmt, offset, limit)
        if not count:
            await self._check_source(db, source_id)
        return count

    async def _listing(
        self,
        db: AsyncSession,
        stmt: Select[Any],
        source_id: int,
        *,
        is_synchronized: bool | None = None,
        has_priority: bool | None = None,
        scope_identifier: str | None = None,
        query: str | None = None,
    ) -> Select[Any]:
        """``stmt`` narrowed to the items of one source that pass the filters. Whether the
        source exists is left to the caller: an item found proves it (the foreign key), so
        only an empty result needs the source looked up, which saves a query per page."""
        candidates = await self._search_candidates(db, query) if query is not None else None
        if candidates is None:
            in_source = SyncItem.sync_source_id == source_id
        else:
            # The few candidates are fetched by id and sorted. Without statistics SQLite takes
            # a source for a few rows and would rather walk all of it in order; the unary plus
            # keeps it from using the source's indexes.
            in_source = literal_column("+sync_items.sync_source_id") == source_id
        stmt = stmt.where(in_source)
        if is_synchronized is not None:
            stmt = stmt.where(SyncItem.synchronized == is_synchronized)
        if has_priority is not None:
            stmt = stmt.where(SyncItem.hasPriority == has_priority)
        if scope_identifier is not None:
            stmt = stmt.where(SyncItem.scopeIdentifier == scope_identifier)
        if query is not None:
            # The contains-match decides in every case; the trigram index only narrows it down.
            stmt = stmt.where(SyncItem.dataIdentifier.contains(query, autoescape=True))
        if candidates is not None:
            stmt = stmt.where(SyncItem.id.in_(candidates))
        return stmt

    async def _check_source(self, db: AsyncSession, source_id: int) -> None:
        await fetch_or_raise(db, SyncSource, source_id, SyncSourceNotFoundError)

    async def _search_candidates(self, db: AsyncSession, query: str) -> list[int] | None:
        """Ids of every item whose data identifier may contain ``query``, when the trigram
        index can tell and they are few; None when the listing should scan instead."""
        if not SEARCH_MIN_LENGTH <= len(query) <= SEARCH_MAX_LENGTH or "\0" in query:
            return None
        # One FTS5 phrase: the trigram index matches it as a substring, case folded.
        phrase = '"' + query.replace('"', '""') + '"'
        ids = (
            await db.scalars(_SEARCH_IDS, {"phrase": phrase, "limit": SEARCH_NARROW_LIMIT})
        ).all()
        return list(ids) if len(ids) < SEARCH_NARROW_LIMIT else None

    async def read_sync_item(self, db: AsyncSession, sync_item_id: int) -> SyncItem:
        # populate_existing: an item listed earlier in this session was loaded without its
        # sync records. Joined: one query for the item and its records, where the
        # relationship's own loading (selectin) takes two.
        return await fetch_or_raise(
            db,
            SyncItem,
            sync_item_id,
            SyncItemNotFoundError,
            options=[joinedload(SyncItem.sync_record)],
            populate_existing=True,
        )

    async def update_sync_item(
        self,
        db: AsyncSession,
        sync_item_id: int,
        *,
        attempts: int | None = None,
        synchronized: bool | None = None,
        has_priority: bool | None = None,
    ) -> SyncItem:
        """Sets the given fields; a field left at None is not changed.

        ``has_priority=True`` moves the item to the front of the queue (its sync
        priority becomes the largest float); ``has_priority=False`` gives it back
        its normal priority. The item's status follows ``synchronized``: synced
        when set, pending (to be synchronised again) when cleared.
        """
        record = await self.read_sync_item(db, sync_item_id)
        if attempts is not None:
            record.attempts = check_non_negative("attempts", attempts)
        if synchronized is not None:
            record.synchronized = bool(synchronized)
            record.status = SyncItemStatus.SYNCED if synchronized else SyncItemStatus.PENDING
        if has_priority is not None:
            record.hasPriority = bool(has_priority)
            record.syncPriority = PRIORITY_MAX if has_priority else record.basePriority
        record.last_update = utc_now()
        await db.flush()
        return record

    async def create_sync_item(
        self,
        db: AsyncSession,
        *,
        sync_source_id: int,
        data_identifier: str,
        dataset_uuid: uuid.UUID | None = None,
        scope_identifier: str | None = None,
        sync_priority: float = 0.0,
        has_priority: bool = False,
        synchronized: bool = False,
        attempts: int = 0,
    ) -> SyncItem:
        """Creates an item of a source; its scope defaults to the source's default scope."""
        source = await fetch_or_raise(db, SyncSource, sync_source_id, SyncSourceNotFoundError)
        record = SyncItem(
            sync_source_id=sync_source_id,
            dataIdentifier=data_identifier,
            datasetUUID=dataset_uuid,
            scopeIdentifier=scope_identifier if scope_identifier is not None else source.default_scope,
            synchronized=synchronized,
            hasPriority=has_priority,
            syncPriority=PRIORITY_MAX if has_priority else sync_priority,
            basePriority=sync_priority,
            attempts=check_non_negative("attempts", attempts),
            status=SyncItemStatus.SYNCED if synchronized else SyncItemStatus.PENDING,
            last_update=utc_now(),
            sync_record=[],
        )
        db.add(record)
        await db.flush()
        return record

    # The agent's side of the store.

    async def list_items_to_sync(
        self, db: AsyncSession, *, limit: int, max_attempts: int
    ) -> Sequence[tuple[SyncItem, SyncSource]]:
        """The next unsynchronised items of active sources, in queue order
        (sync priority, highest first, then id), with their sources; items that
        failed ``max_attempts`` times wait for a reset."""
        check_non_negative("limit", limit)
        sources = (
            await db.scalars(select(SyncSource).where(SyncSource.status == SyncSourceStatus.ACTIVE))
        ).all()
        # Each active source's head of the queue, read from the index alone, then merged:
        # items of disabled sources are never walked, and only the chosen items are loaded.
        heads: list[tuple[float, int, SyncSource]] = []
        for source in sources:
            if max_attempts == QUEUE_MAX_ATTEMPTS:
                rows = await db.execute(_QUEUE_HEAD, {"source_id": source.id, "limit": limit})
            else:
                rows = await db.execute(
                    select(SyncItem.syncPriority, SyncItem.id)
                    .where(
                        SyncItem.sync_source_id == source.id,
                        SyncItem.synchronized.is_(False),
                        SyncItem.attempts < max_attempts,
                    )
                    .order_by(SyncItem.syncPriority.desc(), SyncItem.id.asc())
                    .limit(limit)
                )
            heads.extend((priority, item_id, source) for priority, item_id in rows)
        heads.sort(key=lambda head: (-head[0], head[1]))
        chosen = heads[:limit]
        if not chosen:
            return []
        items = {
            item.id: item
            for item in (
                await db.scalars(
                    select(SyncItem)
                    .options(raiseload(SyncItem.sync_record))
                    .where(SyncItem.id.in_([head[1] for head in chosen]))
                )
            ).all()
        }
        return [(items[item_id], source) for _, item_id, source in chosen if item_id in items]

    async def record_sync_success(self, db: AsyncSession, sync_item_id: int) -> SyncItem:
        record = await self.read_sync_item(db, sync_item_id)
        record.synchronized = True
        record.status = SyncItemStatus.SYNCED
        record.last_update = utc_now()
        record.sync_record.append(
            SyncRecordEntry(time=record.last_update, level="INFO", message="Synchronized")
        )
        await db.flush()
        return record

    async def record_sync_failure(
        self, db: AsyncSession, sync_item_id: int, message: str
    ) -> SyncItem:
        await self.read_sync_item(db, sync_item_id)
        await self.record_sync_results(db, [(sync_item_id, message)])
        # Read again (with populate_existing): the count was raised in SQL, behind the loaded record.
        return await self.read_sync_item(db, sync_item_id)

    async def record_sync_results(
        self, db: AsyncSession, outcomes: Sequence[tuple[int, str | None]]
    ) -> None:
        """Records a batch of the agent's outcomes, in the order given: per item id, None
        when it was synchronized, else why it failed. Attempts are counted in SQL, so a
        reset that lands between the agent's read and this write is kept (the failure
        then counts from zero). Items that no longer exist are skipped."""
        now = utc_now()
        synchronized = [{"item_id": item_id} for item_id, failure in outcomes if failure is None]
        failed = [{"item_id": item_id} for item_id, failure in outcomes if failure is not None]
        if synchronized:
            await db.execute(
                update(_ITEMS)
                .where(_ITEMS.c.id == bindparam("item_id"))
                .values(synchronized=True, status=SyncItemStatus.SYNCED, last_update=now),
                synchronized,
            )
        if failed:
            await db.execute(
                update(_ITEMS)
                .where(_ITEMS.c.id == bindparam("item_id"))
                .values(attempts=_ITEMS.c.attempts + 1, status=SyncItemStatus.ERROR, last_update=now),
                failed,
            )
        if outcomes:
            await db.execute(
                _ADD_RECORD_ENTRY,
                [
                    {
                        "sync_item_id": item_id,
                        "time": now,
                        "level": "INFO" if failure is None else "ERROR",
                        "message": "Synchronized" if failure is None else failure,
                    }
                    for item_id, failure in outcomes
                ],
            )


crud_pelorins = CRUDPelorins()
