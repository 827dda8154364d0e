"""Sync sources: where items come from."""

from __future__ import annotations

from typing import Any

from sqlalchemy.ext.asyncio import AsyncSession

from velkor_vantel.crud._checks import fetch_or_raise
from velkor_vantel.exceptions import SyncSourceNotFoundError
from velkor_vantel.models.enums import SyncSourceStatus
from velkor_vantel.models.tables import SyncSource


class CRUDSyncSources:
    async def read_sync_source(self, db: AsyncSession, sync_source_id: int) -> SyncSource:
        return await fetch_or_raise(db, SyncSource, sync_source_id, SyncSourceNotFoundError)

    async def create_sync_source(
        self,
        db: AsyncSession,
        *,
        name: str,
        connector: str,
        status: SyncSourceStatus | str = SyncSourceStatus.ACTIVE,
        owner: str | None = None,
        default_scope: str | None = None,
        config_data: dict[str, Any] | None = None,
    ) -> SyncSource:
        """Creates a source. The connector name is not checked against the registry:
        a source may outlive the connector it was made for."""
        record = SyncSource(
            name=name,
            connector=connector,
            status=SyncSourceStatus(status),
            owner=owner,
            default_scope=default_scope,
            config_data=dict(config_data or {}),
        )
        db.add(record)
        await db.flush()
        return record


crud_sync_sources = CRUDSyncSources()
