"""Five hundred mixed operations at once on one event loop, against the real SQLite store
while the real agent works through its queue in its own process.

Every call either succeeds or fails with a documented kind of error (the only one the
store may give under this load is SQLite's "database is locked" once a writer has
waited out its busy timeout); no session stays open; no row is lost; every
acknowledgement, reset and prioritisation that succeeded is in the store.
"""

from __future__ import annotations

import asyncio
import sqlite3
import sys
from collections import Counter
from contextlib import closing

import pytest
from sqlalchemy.exc import OperationalError

from agent_support import agent_service, run, seed_busy_queue  # noqa: F401 (fixture)
from reliability_support import DISABLED_SOURCE_ID, SOURCE_ID, ITEM_IDS, dump_store, integrity_check, seed_store, store_path
from shared import wait_until
from velkor_api.python_api.sync import pelorins, vantel
from velkor_vantel.crud.pelorins import PRIORITY_MAX
from velkor_vantel.db import open_session_count

OPERATIONS = 500
ACKNOWLEDGED, RESET, PRIORITISED = 40, 20, 20


async def seed_load_rows():
    """Error records to acknowledge, and items of the disabled source (which the agent
    never touches) to reset and to prioritise."""
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context

    async with get_db_session_context() as db:
        errors = [await crud_sync_status.add_sync_status_error(db, f"load error {n}", source="Load") for n in range(ACKNOWLEDGED)]
        reset = [
            await crud_pelorins.create_sync_item(
                db,
                sync_source_id=DISABLED_SOURCE_ID,
                data_identifier=f"reset-{n}",
                synchronized=True,
                has_priority=True,
                attempts=2,
                sync_priority=1.5,
            )
            for n in range(RESET)
        ]
        prioritised = [
            await crud_pelorins.create_sync_item(db, sync_source_id=DISABLED_SOURCE_ID, data_identifier=f"first-{n}")
            for n in range(PRIORITISED)
        ]
        return [e.id for e in errors], [i.id for i in reset], [i.id for i in prioritised]


def is_documented_failure(error: BaseException) -> bool:
    return isinstance(error, OperationalError) and "database is locked" in str(error)


@pytest.mark.timeout(600)  # a hang is a failure too; this only bounds how long it takes to see one
def test_concurrent_mixed_operations_while_the_agent_runs(agent_service, tmp_path):
    run(seed_store())
    run(seed_busy_queue(tmp_path / "files", 30, 30))
    error_ids, reset_ids, prioritised_ids = run(seed_load_rows())
    run(vantel.start_vantel())
    wait_until(lambda: run(vantel.get_sync_status()).sync_iteration_count >= 1, "the agent's first pass")
    before = dump_store()

    kinds = [
        ("get_sync_status", lambda n: (None, vantel.get_sync_status())),
        ("get_sync_errors", lambda n: (None, vantel.get_sync_errors(limit=20, viewed=(None, False)[n % 2]))),
        ("set_sync_status_error_viewed", lambda n: acknowledge(error_ids[n % ACKNOWLEDGED])),
        ("list_pelorins", lambda n: (None, pelorins.list_pelorins(SOURCE_ID, limit=50, offset=n % 3))),
        ("get_sync_item", lambda n: (None, pelorins.get_sync_item(ITEM_IDS[n % len(ITEM_IDS)]))),
        ("reset_sync_item", lambda n: (reset_ids[n % RESET], pelorins.reset_sync_item(reset_ids[n % RESET]))),
        (
            "prioritize_sync_item",
            lambda n: (prioritised_ids[n % PRIORITISED], pelorins.prioritize_sync_item(prioritised_ids[n % PRIORITISED])),
        ),
        ("generate_vantel_report", lambda n: (None, vantel.generate_vantel_report(f"load {n}"))),
        (
            "generate_sync_item_report",
            lambda n: (None, pelorins.generate_sync_item_report(ITEM_IDS[n % len(ITEM_IDS)], "load")),
        ),
        ("mark_all_sync_status_errors_viewed", lambda n: (None, vantel.mark_all_sync_status_errors_viewed())),
    ]
    plan = []  # (kind, the row it changes or None, the awaitable)
    for n in range(OPERATIONS):
        kind, make = kinds[n % len(kinds)]
        plan.append((kind, *make(n // len(kinds))))

    async def all_at_once():
        return await asyncio.gather(*(call for _, _, call in plan), return_exceptions=True)

    results = asyncio.run(all_at_once())

    outcomes = Counter()
    unexpected = []
    changed = {kind: set() for kind, _ in kinds}  # rows whose change succeeded, by kind
    for (kind, target, _), result in zip(plan, results):
        if not isinstance(result, BaseException):
            outcomes["ok"] += 1
            changed[kind].add(target)
        elif is_documented_failure(result):
            outcomes["database is locked"] += 1
        else:
            unexpected.append(f"{kind}: {type(result).__name__}: {result}")
    print(f"\n{OPERATIONS} concurrent operations: {dict(outcomes)}", file=sys.stderr)
    assert unexpected == []
    assert open_session_count() == 0

    run(vantel.stop_vantel())
    after = dump_store()
    assert integrity_check(store_path()) == ["ok"]
    # No row lost: sources and items are the same, error records only added to (by the agent).
    assert len(after["sync_sources"]) == len(before["sync_sources"])
    assert sorted(row[0] for row in after["sync_items"]) == sorted(row[0] for row in before["sync_items"])
    assert {row[0] for row in before["sync_status_errors"]} <= {row[0] for row in after["sync_status_errors"]}

    items = {item["id"]: item for item in read_items()}
    viewed = dict(query("SELECT id, viewed FROM sync_status_errors"))
    acknowledged = set(error_ids) if changed["mark_all_sync_status_errors_viewed"] else changed["set_sync_status_error_viewed"]
    assert acknowledged and all(viewed[i] == 1 for i in acknowledged)
    # Each of these items had one kind of change only, so whatever the order, the outcome is known.
    assert changed["reset_sync_item"] and all(
        (items[i]["attempts"], items[i]["synchronized"], items[i]["has_priority"], items[i]["sync_priority"])
        == (0, 0, 0, 1.5)
        for i in changed["reset_sync_item"]
    )
    assert changed["prioritize_sync_item"] and all(
        (items[i]["has_priority"], items[i]["sync_priority"]) == (1, PRIORITY_MAX)
        for i in changed["prioritize_sync_item"]
    )


def acknowledge(error_id):
    return error_id, vantel.set_sync_status_error_viewed(error_id, True)


def query(sql):
    with closing(sqlite3.connect(store_path(), timeout=60)) as connection:
        return connection.execute(sql).fetchall()


def read_items():
    columns = ("id", "synchronized", "has_priority", "sync_priority", "attempts")
    return [dict(zip(columns, row)) for row in query(f"SELECT {', '.join(columns)} FROM sync_items")]
