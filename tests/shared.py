"""Helpers shared by the test folders."""

import asyncio
import os
import time
from pathlib import Path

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
