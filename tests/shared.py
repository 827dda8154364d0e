"""Helpers shared by the test folders."""

import asyncio
import json
import os
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

DEADLINE_SECONDS = 60.0


def wait_until(check, what, deadline_seconds=DEADLINE_SECONDS):
    """Polls `check` until it returns something truthy, which is returned; generous on a busy machine."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture
def client_state():
    """The client library's token cache emptied and its database engines closed around a test;
    a conftest imports it with ``autouse`` where tests use the real client library."""
    from velkor_client.local.database import dispose_engines
    from velkor_client.remote.kestrins import TOKEN_CACHE

    TOKEN_CACHE.clear()
    yield
    TOKEN_CACHE.clear()
    dispose_engines()


def in_store(operation, *args, **kwargs):
    """Runs one operation of the sync agent's store in a session of its own, on an event loop of its own."""
    from velkor_vantel.db import get_db_session_context

    async def call():
        async with get_db_session_context() as db:
            return await operation(db, *args, **kwargs)

    return asyncio.run(call())


def export_package_roots(monkeypatch):
    """A service's interpreter sees only PYTHONPATH, not this run's sys.path: hand it our packages' roots."""
    import velkor_api
    import velkor_client
    import velkor_service_manager
    import velkor_vantel

    roots = {
        str(Path(package.__file__).resolve().parent.parent)
        for package in (velkor_api, velkor_client, velkor_service_manager, velkor_vantel)
    }
    existing = os.environ.get("PYTHONPATH")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(sorted(roots) + ([existing] if existing else [])))


# Items of the first source, by data identifier: each listing option leaves a different subset or order.
SEEDED_ITEMS: dict[str, dict[str, Any]] = {
    "a.txt": {"synchronized": True},
    "b.txt": {"has_priority": True},
    "c.txt": {"scope_identifier": "home", "attempts": 1},  # then fails once more: 2 attempts, one record
    "report.md": {"synchronized": True, "sync_priority": 5.0},
}


@dataclass(frozen=True)
class Store:
    source_id: int
    other_source_id: int
    item_ids: dict[str, int]
    error_ids: list[int]


async def seed_store() -> Store:
    """Two sources, their items and three error records, in the real store of VELKOR_HOME."""
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_sources import crud_sync_sources
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context

    async with get_db_session_context() as db:
        source = await crud_sync_sources.create_sync_source(
            db, name="Docs", connector="local_folder", default_scope="office", config_data={"path": "/nowhere"}
        )
        other = await crud_sync_sources.create_sync_source(db, name="Other", connector="local_folder")
        item_ids = {}
        for name, fields in SEEDED_ITEMS.items():
            item = await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=name, **fields)
            item_ids[name] = item.id
        await crud_pelorins.record_sync_failure(db, item_ids["c.txt"], "File not found: /nowhere/c.txt")
        await crud_pelorins.create_sync_item(db, sync_source_id=other.id, data_identifier="x.txt")
        error_ids = []
        for number in range(1, 4):
            error = await crud_sync_status.add_sync_status_error(db, f"failure {number}", source="Docs")
            error_ids.append(error.id)
    return Store(source.id, other.id, item_ids, error_ids)


_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never via a proxy


def call_server(server_url, method, path, body=None, headers=None, raw_body=None, content_type="application/json"):
    """(status, decoded JSON or None) of one request to a loopback server."""
    data = raw_body if raw_body is not None else (None if body is None else json.dumps(body).encode())
    request = urllib.request.Request(
        server_url + path, data=data, method=method, headers={"Content-Type": content_type, **(headers or {})}
    )
    try:
        with _NO_PROXY.open(request, timeout=30) as response:
            status, payload = response.status, response.read()
    except urllib.error.HTTPError as error:
        with error:
            status, payload = error.code, error.read()
    return status, (json.loads(payload) if payload else None)
