"""Sync items as the application reports them.

Field names follow the agent's store records, so a model is built from a
record with ``model_validate(record)``.
"""

from __future__ import annotations

from datetime import datetime
from uuid import UUID

from pydantic import BaseModel, ConfigDict

from velkor_vantel.models.enums import SyncItemStatus


class SyncRecordEntryV1(BaseModel):
    """One line of an item's sync log."""

    model_config = ConfigDict(from_attributes=True)

    time: datetime
    level: str
    message: str


class SyncItemReadSummaryV1(BaseModel):
    model_config = ConfigDict(from_attributes=True)

    id: int
    sync_source_id: int
    dataIdentifier: str
    datasetUUID: UUID | None
    scopeIdentifier: str | None
    synchronized: bool
    hasPriority: bool
    syncPriority: float
    attempts: int
    status: SyncItemStatus
    last_update: datetime | None


class SyncItemReadV1(SyncItemReadSummaryV1):
    sync_record: list[SyncRecordEntryV1]
