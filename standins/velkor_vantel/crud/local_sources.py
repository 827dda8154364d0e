"""Local-folder sources as a person sets them up: a folder, and an item for each file in it."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from sqlalchemy import delete, func, select
from sqlalchemy.ext.asyncio import AsyncSession

from velkor_vantel.connectors.local_folder import LocalFolderConnector
from velkor_vantel.crud.pelorins import crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.models.tables import SyncItem, SyncSource

CONNECTOR = LocalFolderConnector.name


@dataclass(frozen=True)
class LocalSource:
    id: int
    name: str
    path: str
    items: int


def folder_files(folder: Path) -> list[str]:
    """Paths of the regular files under ``folder``, relative to it and sorted;
    hidden files and folders are left out."""
    found = []
    for directory, subdirectories, files in os.walk(folder):
        subdirectories[:] = [name for name in subdirectories if not name.startswith(".")]
        relative = Path(directory).relative_to(folder)
        for name in files:
            if not name.startswith(".") and os.path.isfile(os.path.join(directory, name)):
                found.append((relative / name).as_posix())
    return sorted(found)


async def create_local_source(db: AsyncSession, name: str, folder: Path) -> LocalSource:
    """A source for ``folder`` (an absolute path) with a pending item for each file in it now."""
    source = await crud_sync_sources.create_sync_source(
        db, name=name, connector=CONNECTOR, config_data={"path": str(folder)}
    )
    files = folder_files(folder)
    for file in files:
        await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=file)
    return LocalSource(source.id, name, str(folder), len(files))


async def list_local_sources(db: AsyncSession) -> list[LocalSource]:
    """Every local-folder source with its number of items, by id."""
    item_counts = (
        select(SyncItem.sync_source_id, func.count().label("item_count"))
        .group_by(SyncItem.sync_source_id)
        .subquery()
    )
    rows: Sequence[tuple[SyncSource, int | None]] = (
        await db.execute(
            select(SyncSource, item_counts.c.item_count)
            .outerjoin(item_counts, item_counts.c.sync_source_id == SyncSource.id)
            .where(SyncSource.connector == CONNECTOR)
            .order_by(SyncSource.id)
        )
    ).tuples().all()
    return [
        LocalSource(source.id, source.name, str(source.config_data.get("path", "")), count or 0)
        for source, count in rows
    ]


async def remove_local_source(db: AsyncSession, source_id: int) -> LocalSource:
    """Removes a source with its items and their records (the files stay where they are)."""
    source = await crud_sync_sources.read_sync_source(db, source_id)
    count = await db.scalar(select(func.count()).where(SyncItem.sync_source_id == source_id))
    removed = LocalSource(source.id, source.name, str(source.config_data.get("path", "")), count or 0)
    # The items' record entries go with them: the tables cascade on delete.
    await db.execute(delete(SyncItem).where(SyncItem.sync_source_id == source_id))
    await db.delete(source)
    await db.flush()
    return removed
