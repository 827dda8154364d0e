"""Sync items as the application reports them.

Field names follow the agent's store records, so a model is built from a
record with ``model_validate(record)``; serialised by alias, every key is
snake_case (``data_identifier``, not ``dataIdentifier``).
"""

from __future__ import annotations

from datetime import datetime
from uuid import UUID

from pydantic import AliasGenerator, BaseModel, ConfigDict
from pydantic.alias_generators import to_snake

from velkor_vantel.models.enums import SyncItemStatus


# Built on first use rather than at import: a command that never validates one
# does not pay for it.
_CONFIG = ConfigDict(
    from_attributes=True,
    defer_build=True,
    alias_generator=AliasGenerator(serialization_alias=to_snake),
)


class SyncRecordEntryV1(BaseModel):
    """One line of an item's sync log."""

    model_config = _CONFIG

    time: datetime
    level: str
    message: str


class SyncItemReadSummaryV1(BaseModel):
    model_config = _CONFIG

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
