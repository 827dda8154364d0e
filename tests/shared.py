"""Helpers shared by the test folders."""

import asyncio
import time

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
