"""ORM tables of the sync agent's store.

Sync-item attributes carry the names the application's schemas read
(``dataIdentifier``, ``syncPriority`` ...), so a schema is built straight from a
record with ``model_validate(record)``; the database columns themselves are
snake_case.
"""

from __future__ import annotations

import enum
import uuid
from datetime import datetime, timezone
from typing import Any

from sqlalchemy import JSON, DateTime, Enum, Float, ForeignKey, Index, Integer, String, Text, Uuid, text
from sqlalchemy.engine import Dialect
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship
from sqlalchemy.types import TypeDecorator

from velkor_vantel.models.enums import SyncItemStatus, SyncLoopStatus, SyncSourceStatus


def utc_now() -> datetime:
    return datetime.now(timezone.utc)


class UTCDateTime(TypeDecorator[datetime]):
    """Stores UTC as naive text (SQLite has no time zones) and hands back aware values.

    Naive values given to the store are taken to be UTC already.
    """

    impl = DateTime
    cache_ok = True

    def process_bind_param(self, value: datetime | None, dialect: Dialect) -> datetime | None:
        if value is not None and value.tzinfo is not None:
            value = value.astimezone(timezone.utc).replace(tzinfo=None)
        return value

    def process_result_value(self, value: datetime | None, dialect: Dialect) -> datetime | None:
        return value.replace(tzinfo=timezone.utc) if value is not None else None


def _enum_column(enum_class: type[enum.Enum]) -> Enum:
    # Stored by value ("running"), not by member name, so the database reads naturally.
    return Enum(
        enum_class,
        native_enum=False,
        length=16,
        values_callable=lambda members: [member.value for member in members],
        validate_strings=True,
    )


class Base(DeclarativeBase):
    pass


class SyncStatus(Base):
    """The single row holding the state of the agent's sync loop."""

    __tablename__ = "sync_status"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    status: Mapped[SyncLoopStatus] = mapped_column(_enum_column(SyncLoopStatus))
    sync_iteration_count: Mapped[int] = mapped_column(Integer, default=0)
    last_update: Mapped[datetime | None] = mapped_column(UTCDateTime, nullable=True)


class SyncStatusError(Base):
    """An error the agent met, kept until a user acknowledges it."""

    __tablename__ = "sync_status_errors"
    # The unread (or read) records newest first, without walking the others.
    __table_args__ = (Index("ix_sync_status_errors_viewed_timestamp", "viewed", "timestamp", "id"),)

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    timestamp: Mapped[datetime] = mapped_column(UTCDateTime, default=utc_now, index=True)
    message: Mapped[str] = mapped_column(Text)
    source: Mapped[str | None] = mapped_column(String(255), nullable=True)
    viewed: Mapped[bool] = mapped_column(default=False)


class SyncSource(Base):
    """Where items come from: a connector and its configuration."""

    __tablename__ = "sync_sources"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    name: Mapped[str] = mapped_column(String(255))
    connector: Mapped[str] = mapped_column(String(64))
    status: Mapped[SyncSourceStatus] = mapped_column(
        _enum_column(SyncSourceStatus), default=SyncSourceStatus.ACTIVE
    )
    owner: Mapped[str | None] = mapped_column(String(255), nullable=True)
    default_scope: Mapped[str | None] = mapped_column(String(255), nullable=True)
    config_data: Mapped[dict[str, Any]] = mapped_column(JSON, default=dict)


class SyncRecordEntry(Base):
    """One line of an item's sync log."""

    __tablename__ = "sync_record_entries"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    sync_item_id: Mapped[int] = mapped_column(
        ForeignKey("sync_items.id", ondelete="CASCADE"), index=True
    )
    time: Mapped[datetime] = mapped_column(UTCDateTime, default=utc_now)
    level: Mapped[str] = mapped_column(String(16))
    message: Mapped[str] = mapped_column(Text)


# Failed attempts after which an item leaves the agent's queue until a user resets it.
# The queue index holds only the items below it, so the agent's pass never walks past
# items that wait for a reset.
QUEUE_MAX_ATTEMPTS = 3

# Columns a listing may sort by, besides id.
SORTABLE_ITEM_COLUMNS = ("data_identifier", "sync_priority", "attempts", "status", "last_update")
# Filters of a listing that are served together with the queue order.
QUEUE_ORDER_FILTER_COLUMNS = ("synchronized", "has_priority", "scope_identifier")


def _listing_indexes() -> list[Index]:
    """An index for every first page a listing offers: within one source, each sort
    column in both directions with the id tie-break ascending (a backward scan would
    turn the tie-break around), and each filter in queue order."""
    indexes = []
    for column in SORTABLE_ITEM_COLUMNS:
        indexes.append(Index(f"ix_sync_items_source_{column}", "sync_source_id", column, "id"))
        indexes.append(
            Index(f"ix_sync_items_source_{column}_desc", "sync_source_id", text(f"{column} DESC"), "id")
        )
    for column in QUEUE_ORDER_FILTER_COLUMNS:
        indexes.append(
            Index(
                f"ix_sync_items_source_{column}_queue",
                "sync_source_id",
                column,
                text("sync_priority DESC"),
                "id",
            )
        )
    return indexes


class SyncItem(Base):
    """One piece of data to synchronise from a source."""

    __tablename__ = "sync_items"

    id: Mapped[int] = mapped_column(Integer, primary_key=True, autoincrement=True)
    sync_source_id: Mapped[int] = mapped_column(
        ForeignKey("sync_sources.id", ondelete="CASCADE"), index=True
    )
    dataIdentifier: Mapped[str] = mapped_column("data_identifier", String(1024))
    datasetUUID: Mapped[uuid.UUID | None] = mapped_column("dataset_uuid", Uuid, nullable=True)
    scopeIdentifier: Mapped[str | None] = mapped_column(
        "scope_identifier", String(255), nullable=True
    )
    synchronized: Mapped[bool] = mapped_column(default=False)
    hasPriority: Mapped[bool] = mapped_column("has_priority", default=False)
    # The queue is ordered by syncPriority. Prioritising raises it to the largest
    # float; basePriority keeps the normal value so that it can be restored.
    syncPriority: Mapped[float] = mapped_column("sync_priority", Float, default=0.0)
    basePriority: Mapped[float] = mapped_column("base_priority", Float, default=0.0)
    attempts: Mapped[int] = mapped_column(Integer, default=0)
    status: Mapped[SyncItemStatus] = mapped_column(
        _enum_column(SyncItemStatus), default=SyncItemStatus.PENDING
    )
    last_update: Mapped[datetime | None] = mapped_column(UTCDateTime, nullable=True)

    __table_args__ = (
        *_listing_indexes(),
        # The agent's queue: only items it may still take, in queue order.
        Index(
            "ix_sync_items_queue",
            "sync_source_id",
            text("sync_priority DESC"),
            "id",
            sqlite_where=text(f"synchronized = 0 AND attempts < {QUEUE_MAX_ATTEMPTS}"),
        ),
    )

    # Loaded with every item: the schemas read it, and async sessions cannot lazy-load.
    sync_record: Mapped[list[SyncRecordEntry]] = relationship(
        lazy="selectin",
        # By item first: the index on the item's id then yields the entries of a page's items
        # in this order, with nothing left to sort.
        order_by=(SyncRecordEntry.sync_item_id, SyncRecordEntry.id),
        cascade="all, delete-orphan",
    )
