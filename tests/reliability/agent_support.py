"""The real sync agent as a background service of the sandbox home, with a queue that
keeps it writing for a while: items whose files exist (synchronized at the first try)
and items whose files are missing (each failing until it has used up its attempts)."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest

from shared import export_package_roots

AGENT_INTERVAL_SECONDS = "0.05"


@pytest.fixture
def agent_service(velkor_home, monkeypatch):
    """The agent's service handle, installed; whatever it runs is stopped afterwards."""
    from velkor_service_manager.services import vantel as vantel_service

    export_package_roots(monkeypatch)
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", AGENT_INTERVAL_SECONDS)
    agent = vantel_service.get_service()
    agent.install()
    try:
        yield agent
    finally:
        agent.stop()


async def seed_busy_queue(folder: Path, present: int, missing: int) -> dict[str, int]:
    """A source on ``folder`` with ``present`` items whose files exist and ``missing``
    whose files do not; returns the source id and the item count."""
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_sources import crud_sync_sources
    from velkor_vantel.db import get_db_session_context

    folder.mkdir(parents=True, exist_ok=True)
    async with get_db_session_context() as db:
        source = await crud_sync_sources.create_sync_source(
            db, name="Busy", connector="local_folder", config_data={"path": str(folder)}
        )
        for number in range(present + missing):
            name = f"file-{number:04d}.dat"
            if number < present:
                (folder / name).write_bytes(b"data")
            await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=name)
    return {"source_id": source.id, "items": present + missing}


def agent_pid(agent) -> int | None:
    """The pid the service manager recorded for the agent, if any."""
    record = agent.manager._read_pid_record(agent.name)
    return record.pid if record is not None else None


def run(coroutine):
    return asyncio.run(coroutine)
