"""The sync agent's loop.

The agent reads its loop status from the store. While the status is running,
each pass counts itself, takes a batch of unsynchronised items in queue order,
syncs each one through its source's connector, and records the batch's
outcomes in one short write. A full batch is followed at once by the next pass;
otherwise the queue is drained (or only holds items that wait for a reset), and
the agent waits the interval before it looks again, so a failed item is tried
again one interval later. A failed item gets another attempt until it has
failed ``MAX_ATTEMPTS`` times; after that it waits for a user to reset it.
"""

from __future__ import annotations

import asyncio
import logging
import os
import signal
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from velkor_client.settings.service_log import configure_service_log
from velkor_vantel import LOG_FILE_NAME
from velkor_vantel.connectors import get_connector
from velkor_vantel.crud.pelorins import crud_pelorins
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.db import get_db_session_context
from velkor_vantel.exceptions import ConnectorSyncError
from velkor_vantel.models.enums import SyncLoopStatus
from velkor_vantel.models.tables import QUEUE_MAX_ATTEMPTS

logger = logging.getLogger("velkor_vantel.agent")

INTERVAL_ENV = "VELKOR_VANTEL_INTERVAL"
DEFAULT_INTERVAL_SECONDS = 1.0
# Items taken per pass. The pass writes their outcomes in one transaction; a small batch
# keeps it to a few milliseconds, so a user's write that meets it waits little, while the
# agent still syncs well over a thousand small files a second.
BATCH_SIZE = 25
MAX_ATTEMPTS = QUEUE_MAX_ATTEMPTS


# Source named on error records of a pass that failed as a whole.
_LOOP_ERROR_SOURCE = "sync loop"


@dataclass(frozen=True)
class _SyncJob:
    """What a pass needs to sync one item once its store session is closed."""

    item_id: int
    data_identifier: str
    source_name: str
    connector: str
    config_data: Mapping[str, Any]


def read_interval() -> float:
    text = os.environ.get(INTERVAL_ENV)
    if text is None:
        return DEFAULT_INTERVAL_SECONDS
    try:
        interval = float(text)
    except ValueError:
        interval = -1.0
    if not interval > 0:
        logger.warning(
            "Ignoring %s=%r: not a positive number of seconds; using %s",
            INTERVAL_ENV,
            text,
            DEFAULT_INTERVAL_SECONDS,
        )
        return DEFAULT_INTERVAL_SECONDS
    return interval


def _sync_one(job: _SyncJob) -> str | None:
    """Runs the connector; returns None on success, else why it failed."""
    connector = get_connector(job.connector)
    if connector is None:
        message = f"Unknown connector '{job.connector}'"
        logger.error("Sync of item %s (%s) failed: %s", job.item_id, job.data_identifier, message)
        return message
    try:
        connector.sync(job.config_data, job.data_identifier)
    except ConnectorSyncError as exc:
        logger.error(
            "Sync of item %s (%s) failed: %s", job.item_id, job.data_identifier, exc, exc_info=True
        )
        return str(exc)
    except Exception as exc:
        logger.exception(
            "Connector '%s' broke on item %s (%s)", job.connector, job.item_id, job.data_identifier
        )
        return f"{type(exc).__name__}: {exc}"
    return None


async def run_iteration(
    *,
    batch_size: int = BATCH_SIZE,
    max_attempts: int = MAX_ATTEMPTS,
    stop: asyncio.Event | None = None,
) -> bool:
    """One pass of the loop; returns False when the loop status is not running."""
    return await _run_pass(batch_size=batch_size, max_attempts=max_attempts, stop=stop) is not None


async def _run_pass(*, batch_size: int, max_attempts: int, stop: asyncio.Event | None) -> int | None:
    """One pass; returns how many items it took, or None when the loop is not running."""
    async with get_db_session_context() as db:
        status = await crud_sync_status.get_status(db)
        if status.status is not SyncLoopStatus.RUNNING:
            return None
        queue = await crud_pelorins.list_items_to_sync(
            db, limit=batch_size, max_attempts=max_attempts
        )
        jobs = [
            _SyncJob(
                item_id=item.id,
                data_identifier=item.dataIdentifier,
                source_name=source.name,
                connector=source.connector,
                config_data=dict(source.config_data or {}),
            )
            for item, source in queue
        ]
        if not jobs:
            await crud_sync_status.record_iteration(db)
            return 0

    # Connectors run outside any store session, so callers are not kept waiting.
    outcomes: list[tuple[_SyncJob, str | None]] = []
    for job in jobs:
        if stop is not None and stop.is_set():
            break
        outcomes.append((job, _sync_one(job)))

    # One short write transaction per pass: the count and every outcome. (A pass that
    # stopped before its first item still counts.)
    async with get_db_session_context() as db:
        await crud_sync_status.record_iteration(db)
        if outcomes:
            await crud_pelorins.record_sync_results(
                db, [(job.item_id, failure) for job, failure in outcomes]
            )
            await crud_sync_status.add_sync_status_errors(
                db,
                [
                    (f"Sync of item {job.item_id} ({job.data_identifier}) failed: {failure}", job.source_name)
                    for job, failure in outcomes
                    if failure is not None
                ],
            )
    for job, failure in outcomes:
        if failure is None:
            logger.info("Synchronized item %s (%s)", job.item_id, job.data_identifier)
    return len(jobs)


async def _record_loop_error(exc: Exception) -> None:
    try:
        async with get_db_session_context() as db:
            await crud_sync_status.add_sync_status_error(
                db, f"Sync iteration failed: {type(exc).__name__}: {exc}", source=_LOOP_ERROR_SOURCE
            )
    except Exception:
        logger.exception("Could not record the failed iteration in the store")


async def _checkpoint_when_idle() -> None:
    try:
        async with get_db_session_context() as db:
            await crud_sync_status.checkpoint(db)
    except Exception:
        logger.exception("Could not checkpoint the store's write-ahead log")


async def run_agent(interval: float, stop: asyncio.Event) -> None:
    """Runs passes until ``stop`` is set: back to back while they find full batches,
    else every ``interval`` seconds."""
    logger.info("Sync agent started (pid %s, interval %ss)", os.getpid(), interval)
    while not stop.is_set():
        try:
            taken = await _run_pass(batch_size=BATCH_SIZE, max_attempts=MAX_ATTEMPTS, stop=stop)
        except Exception as exc:
            logger.exception("Sync iteration failed")
            await _record_loop_error(exc)
            taken = None
        if taken == BATCH_SIZE:
            await asyncio.sleep(0)  # let the stop signal in
            continue
        await _checkpoint_when_idle()
        try:
            await asyncio.wait_for(stop.wait(), timeout=interval)
        except TimeoutError:
            pass
    logger.info("Sync agent stopped")


def _install_stop_signals(stop: asyncio.Event) -> None:
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        try:
            loop.add_signal_handler(signum, stop.set)
        except NotImplementedError:  # event loops without signal support (Windows)
            signal.signal(signum, lambda *_: loop.call_soon_threadsafe(stop.set))


async def _main_async(interval: float) -> None:
    stop = asyncio.Event()
    _install_stop_signals(stop)
    await run_agent(interval, stop)


def main() -> int:
    handler = configure_service_log(LOG_FILE_NAME)
    try:
        asyncio.run(_main_async(read_interval()))
    except Exception:
        logger.exception("Sync agent crashed")
        return 1
    finally:
        handler.close()
    return 0
