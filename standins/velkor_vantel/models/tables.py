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

from sqlalchemy import JSON, DateTime, Enum, Float, ForeignKey, Integer, String, Text, Uuid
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

    # Loaded with every item: the schemas read it, and async sessions cannot lazy-load.
    sync_record: Mapped[list[SyncRecordEntry]] = relationship(
        lazy="selectin",
        order_by=SyncRecordEntry.id,
        cascade="all, delete-orphan",
    )
