"""The sync store and agent at size: each call's time at 10k and 1M items, the agent's pace.

Stores of 10k and 1M items (4 sources) and as many error records are seeded with bulk
inserts, then upgraded in place by opening them (the indexes and the search index are built
then, as for a store made by an older version). Every call goes through the modules, as a
user's does, and is timed over repeated calls after a warm-up (best and median), on one CPU.
The agent runs as its own process (``python -m velkor_vantel``) on a 100k queue of small
local files, in a 100k store and in the 1M store, while this process resets random items
through the module and times each reset.

Run from the repository root, after building the modules:
    PYTHONPATH=src:standins .venv/bin/python bench/bench_store.py [--results bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import pathlib
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import closing, contextmanager

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from sqlalchemy import event, text  # noqa: E402
from sqlalchemy.ext.asyncio import create_async_engine  # noqa: E402
from sqlalchemy.pool import NullPool  # noqa: E402

import reports  # noqa: E402
from velkor_api.python_api.sync import pelorins, vantel  # noqa: E402
from velkor_vantel import db as store_db  # noqa: E402
from velkor_vantel.agent import BATCH_SIZE as AGENT_BATCH_SIZE  # noqa: E402
from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey  # noqa: E402
from velkor_vantel.crud.sync_status import MARK_BATCH_SIZE, crud_sync_status  # noqa: E402
from velkor_vantel.models.enums import SyncLoopStatus  # noqa: E402

SOURCES = 4

QUEUE = 100_000
REPEATS = 15
SECTION = "## Sync store and agent at a million items"

# Targets of the figures.
MAX_RATIO = 1.5
MAX_CALL_MS = 5.0
MAX_QUERY_MS = 20.0
MAX_OFFSET_MS = 50.0
MIN_AGENT_RATE = 500.0
MAX_AGENT_DROP = 0.20
MAX_RESET_P95_MS = 50.0

NOTES = """How to read this:
- Every first page is read from an index that holds the source's items in the page's order
  (each sort key both ways, with the id tie-break; each filter in queue order), so it costs
  the same at both sizes. What remains, 2.5 to 3 ms, is the call itself: a new event loop per
  call (`asyncio.run`), a pooled session, one query, 100 records and their models. The
  source is looked up only when a page comes back empty (an item of it proves it exists).
- The calls are timed with every thread of the benchmark on one CPU. Unpinned, the figures
  move by up to 0.6 ms a call from run to run and from store to store: the store's driver
  runs each query in a thread of its own, and the several hand-overs of a call cost more
  where the two threads sit on different CPUs of this virtual machine. Unpinned runs meet
  the same targets with pages of 3 to 4.6 ms.
- `query` of 3 characters or more asks the trigram index for candidates first; under 5000 of
  them, the page is made of those (fetched by id, the contains-match applied, sorted). More
  candidates than that means matches are dense, and the page walks its own order with the
  contains-match as a filter. A query made of trigrams that every identifier holds
  ("file-...") reads long posting lists, a few milliseconds at 1M.
- The last page of a source walks the index entries before it: its cost follows the offset,
  not the store.
- Marking all read with unread records works through the unread records' index a batch per
  transaction: its time follows the records it changes, and after each batch it leaves the
  write lock free as long as it held it, so another writer waits about one batch, not the
  whole run.
- The agent takes batches of 25 items and writes each batch's outcomes, its iteration count
  and its error records in one transaction. A reset that meets that write lock waits in
  SQLite's busy handler, which sleeps 1, 2, 5, 10, 15, 20, 25 ms between tries: those steps,
  not the length of the agent's transaction, set the reset's p95 and maximum, and they grow
  with the load of the machine.
- The write-ahead log is capped at 4 MiB once a checkpoint has emptied it; the agent runs a
  passive checkpoint whenever it goes idle. Under load it grows while readers keep
  checkpoints from finishing ("WAL peak"), and it is back at the cap once the agent idles
  ("WAL idle", 3 s after the queue drained).
- The upgrade on opening runs in one transaction, holding the write lock throughout: at 1M
  each of the 14 new indexes of the items takes 1 to 2 s to build, and filling the search
  index (FTS5's own `rebuild`) about 35 s, on a machine with a load of 7. Tried and dropped:
  filling it with `INSERT ... SELECT` instead (ten times slower), a larger FTS5 hash and a
  256 MiB page cache with temporary data in memory (no faster).
- The store size costs the agent little: the queue is read from its own index, which holds
  only the items the agent may still take.
"""

# Every hundredth item is prioritised, all of them in the first source: its prioritised
# items fill a first page at both sizes, so the two pages compared hold as many records.
_ITEMS_SQL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count)
INSERT INTO sync_items (id, sync_source_id, data_identifier, scope_identifier, synchronized,
    has_priority, sync_priority, base_priority, attempts, status, last_update)
SELECT i, 1 + i % 4, printf('file-%07d.dat', i), 's' || (i % 3), i > :queue, i % 100 = 0,
    CASE WHEN i % 100 = 0 THEN 1.7976931348623157e308 ELSE (i * 7919) % 1000 END,
    (i * 7919) % 1000, CASE WHEN i <= :queue AND i % 7 = 0 THEN 1 ELSE 0 END,
    CASE WHEN i > :queue THEN 'synced' WHEN i % 7 = 0 THEN 'error' ELSE 'pending' END,
    datetime('2026-01-01', '+' || (i * 7919 % 10000000) || ' seconds')
FROM n
"""
_ERRORS_SQL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count)
INSERT INTO sync_status_errors (id, timestamp, message, source, viewed)
SELECT i, datetime('2026-01-01', '+' || i || ' seconds'),
    'Sync of item ' || i || ' (file-' || i || '.dat) failed: File not found', 'Source 1', 1
FROM n
"""


@contextmanager
def home(path: pathlib.Path) -> Iterator[None]:
    previous = os.environ.get("VELKOR_HOME")
    os.environ["VELKOR_HOME"] = str(path)
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("VELKOR_HOME", None)
        else:
            os.environ["VELKOR_HOME"] = previous


def open_store() -> None:
    async def touch():
        async with store_db.get_db_session_context() as db:
            await crud_sync_status.get_status(db)

    asyncio.run(touch())


def seed(home_dir: pathlib.Path, items: int, files: pathlib.Path) -> dict[str, float]:
    """A store of ``items`` items and as many error records; the first QUEUE items wait in
    the queue (every seventh after one failed attempt), the rest are synchronized. Returns
    the seconds the inserts and the upgrade on opening took."""
    with home(home_dir):
        open_store()
        path = store_db.get_db_path()
        started = time.perf_counter()
        with closing(sqlite3.connect(path, isolation_level=None)) as connection:
            # An empty store of an older version: the tables alone; rows go in unindexed.
            connection.execute("BEGIN")
            derived = connection.execute(
                "SELECT type, name FROM sqlite_master WHERE (type = 'index' AND name LIKE 'ix_sync_items_%' "
                "AND name != 'ix_sync_items_sync_source_id') OR (type = 'trigger' AND tbl_name = 'sync_items')"
            ).fetchall()
            for kind, name in derived:
                connection.execute(f"DROP {kind} {name}")
            connection.execute("DROP TABLE sync_items_search")
            connection.execute("PRAGMA user_version = 0")
            connection.executemany(
                "INSERT INTO sync_sources (id, name, connector, status, default_scope, config_data) "
                "VALUES (?, ?, 'local_folder', 'active', 's0', json_object('path', ?))",
                [(n, f"Source {n}", str(files)) for n in range(1, SOURCES + 1)],
            )
            connection.execute(_ITEMS_SQL, {"count": items, "queue": QUEUE})
            connection.execute(_ERRORS_SQL, {"count": items})
            connection.execute("COMMIT")
        inserted = time.perf_counter()
        # The engine kept from before has checked the schema: a fresh one finds it old.
        asyncio.run(store_db.dispose_engines())
        upgrading = time.perf_counter()
        open_store()
        return {"insert": inserted - started, "upgrade": time.perf_counter() - upgrading}


def make_files(folder: pathlib.Path, count: int) -> None:
    folder.mkdir(mode=0o700)
    for i in range(1, count + 1):
        descriptor = os.open(folder / f"file-{i:07d}.dat", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(descriptor, b"small file\n")
        os.close(descriptor)


@contextmanager
def on_one_cpu() -> Iterator[None]:
    """Every thread of this process on one CPU meanwhile (threads started meanwhile inherit
    it). The store's driver runs each query in a thread of its own, and a hand-over between
    two threads on different CPUs of this virtual machine costs tens of microseconds more:
    which CPU each pool's threads happened to land on showed as a difference between the
    stores of up to 0.6 ms a call."""

    def pin(cpus: set[int]) -> None:
        for thread_id in os.listdir("/proc/self/task"):
            try:
                os.sched_setaffinity(int(thread_id), cpus)
            except ProcessLookupError:
                pass  # ended meanwhile

    allowed = os.sched_getaffinity(0)
    pin({min(allowed)})
    try:
        yield
    finally:
        pin(allowed)


def interleaved_ms(
    make_call: Callable[[int], Callable[[], object]], homes: dict[int, pathlib.Path]
) -> dict[int, tuple[float, float]]:
    """(best, median) milliseconds of a call on each store, the stores taking turns call by
    call so that the load of this shared machine weighs on both alike."""
    times: dict[int, list[float]] = {size: [] for size in homes}
    for repeat in range(REPEATS + 1):
        for size, home_dir in homes.items():
            call = make_call(size)
            with home(home_dir):
                started = time.perf_counter()
                asyncio.run(call())
                if repeat:  # the first round warms the pool and the page cache
                    times[size].append(time.perf_counter() - started)
    return {size: (min(values) * 1000, statistics.median(values) * 1000) for size, values in times.items()}


def calls(items: int) -> list[tuple[str, str, Callable[[], object]]]:
    """(kind, name, call) of every call timed; the kind picks the target."""
    per_source = items // SOURCES
    middle = items // 2
    table: list[tuple[str, str, Callable[[], object]]] = [
        ("page", "list_pelorins, queue order", lambda: pelorins.list_pelorins(1)),
    ]
    for key in SyncItemSortKey:
        for direction in OrderDirection:
            table.append((
                "page",
                f"list_pelorins, {key.value} {direction.value}",
                lambda key=key, direction=direction: pelorins.list_pelorins(
                    1, order_by=key, order_direction=direction
                ),
            ))
    table += [
        ("page", "list_pelorins, is_synchronized=False", lambda: pelorins.list_pelorins(1, is_synchronized=False)),
        ("page", "list_pelorins, has_priority=True", lambda: pelorins.list_pelorins(1, has_priority=True)),
        ("page", "list_pelorins, scope_identifier", lambda: pelorins.list_pelorins(1, scope_identifier="s1")),
        ("query", "list_pelorins, query (a few matches)", lambda: pelorins.list_pelorins(1, query="-0004321")),
        ("query", "list_pelorins, query (every item)", lambda: pelorins.list_pelorins(1, query="FILE-")),
        ("query", "list_pelorins, query of 2 characters", lambda: pelorins.list_pelorins(1, query="-0")),
        (
            "offset",
            f"list_pelorins, offset {per_source - 100} (the last page)",
            lambda: pelorins.list_pelorins(1, offset=per_source - 100),
        ),
        ("single", "get_sync_item", lambda: pelorins.get_sync_item(middle)),
        ("single", "reset_sync_item", lambda: pelorins.reset_sync_item(middle)),
        ("single", "prioritize_sync_item", lambda: pelorins.prioritize_sync_item(middle)),
        ("single", "get_sync_errors()", lambda: vantel.get_sync_errors()),
        ("single", "get_sync_errors(viewed=False), nothing unread", lambda: vantel.get_sync_errors(viewed=False)),
        ("single", "get_sync_errors(viewed=True)", lambda: vantel.get_sync_errors(viewed=True)),
        ("single", "get_sync_errors(skip=5000)", lambda: vantel.get_sync_errors(10, 5000)),
        (
            "single",
            "mark_all_sync_status_errors_viewed, nothing unread",
            lambda: vantel.mark_all_sync_status_errors_viewed(),
        ),
    ]
    return table


def session_setup_ms() -> tuple[float, float]:
    """Best milliseconds of a store session that runs one trivial statement: on the store's
    pooled engine, and on a connection opened for it (as every session did before pooling)."""
    async def best(run: Callable[[], object]) -> float:
        times = []
        for _ in range(REPEATS + 1):
            started = time.perf_counter()
            await run()
            times.append(time.perf_counter() - started)
        return min(times[1:]) * 1000

    async def measure() -> tuple[float, float]:
        async def pooled():
            async with store_db.get_db_session_context() as db:
                await db.execute(text("SELECT 1"))

        unpooled_engine = create_async_engine(
            f"sqlite+aiosqlite:///{store_db.get_db_path()}",
            poolclass=NullPool,
            connect_args={"timeout": store_db.BUSY_TIMEOUT_SECONDS},
        )
        event.listen(unpooled_engine.sync_engine, "connect", store_db._set_pragmas)

        async def unpooled():
            async with unpooled_engine.connect() as connection:
                await connection.execute(text("SELECT 1"))

        try:
            return await best(pooled), await best(unpooled)
        finally:
            await unpooled_engine.dispose()

    return asyncio.run(measure())


def mark_tenth_unread_ms() -> tuple[float, int, list[float]]:
    """Marks every tenth error unread, then times marking all read once, while another
    connection writes a small transaction (as the agent's) every 10 ms; returns the time, the
    records changed and the writer's waits (ms)."""
    path = store_db.get_db_path()
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        connection.execute("UPDATE sync_status_errors SET viewed = 0 WHERE id % 10 = 0")
        connection.commit()
    done = threading.Event()
    waits: list[float] = []

    def writer() -> None:
        with closing(sqlite3.connect(path, timeout=60, isolation_level=None)) as connection:
            while not done.is_set():
                begun = time.perf_counter()
                connection.execute("BEGIN IMMEDIATE")
                connection.execute("UPDATE sync_status SET last_update = datetime() WHERE id = 1")
                connection.execute("COMMIT")
                waits.append((time.perf_counter() - begun) * 1000)
                time.sleep(0.01)

    thread = threading.Thread(target=writer)
    started = time.perf_counter()
    thread.start()
    try:
        changed = asyncio.run(vantel.mark_all_sync_status_errors_viewed())
        elapsed = (time.perf_counter() - started) * 1000
    finally:
        done.set()
        thread.join()
    return elapsed, changed, sorted(waits)


def remaining(path: pathlib.Path) -> int:
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        return connection.execute(
            "SELECT count(*) FROM sync_items INDEXED BY ix_sync_items_queue "
            "WHERE synchronized = 0 AND attempts < 3"
        ).fetchone()[0]


def entries_written(path: pathlib.Path) -> int:
    with closing(sqlite3.connect(path, timeout=60)) as connection:
        return connection.execute("SELECT coalesce(max(id), 0) FROM sync_record_entries").fetchone()[0]


def wal_bytes(path: pathlib.Path) -> int:
    wal = path.with_name(path.name + "-wal")
    return wal.stat().st_size if wal.exists() else 0


def run_agent(home_dir: pathlib.Path, items: int, limit_seconds: float) -> dict[str, object]:
    """Runs the agent on the store's queue while resetting a random item every 50 ms
    through the module; returns its pace (record entries written per second: one per
    item synced) and the resets' latencies."""
    with home(home_dir):
        path = store_db.get_db_path()
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[1:]), VELKOR_VANTEL_INTERVAL="0.5")
        queue_before = remaining(path)
        entries_before = entries_written(path)
        agent = subprocess.Popen([sys.executable, "-m", "velkor_vantel"], env=environment)
        try:

            async def work():
                async with store_db.get_db_session_context() as db:
                    await crud_sync_status.update_status(db, SyncLoopStatus.RUNNING)
                started = time.perf_counter()
                latencies, failures, wal_peak = [], [], 0
                next_check = started + 1.0
                rng = random.Random(7)
                while time.perf_counter() - started < limit_seconds:
                    item = rng.randint(1, items)
                    begun = time.perf_counter()
                    try:
                        await pelorins.reset_sync_item(item)
                    except Exception as exc:  # counted and shown, never hidden
                        failures.append(f"{type(exc).__name__}: {exc}")
                    latencies.append(time.perf_counter() - begun)
                    await asyncio.sleep(0.05)
                    if time.perf_counter() >= next_check:
                        next_check += 1.0
                        wal_peak = max(wal_peak, wal_bytes(path))
                        # Resets keep putting a few items back: the initial queue is done
                        # once less than a batch is left.
                        if remaining(path) < AGENT_BATCH_SIZE:
                            break
                return time.perf_counter() - started, latencies, failures, wal_peak

            elapsed, latencies, failures, wal_peak = asyncio.run(work())
            synced = entries_written(path) - entries_before
            time.sleep(3)  # idle passes: the agent checkpoints, the next write starts the log over
            wal_idle = wal_bytes(path)
        finally:
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(timeout=60)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        latencies.sort()
        return {
            "queue": queue_before,
            "synced": synced,
            "seconds": elapsed,
            "rate": synced / elapsed,
                "resets": len(latencies),
            "p50": latencies[len(latencies) // 2] * 1000,
            "p95": latencies[int(len(latencies) * 0.95)] * 1000,
            "max": latencies[-1] * 1000,
            "failures": failures,
            "wal_peak": wal_peak,
            "wal_idle": wal_idle,
        }


def ms(value: float) -> str:
    return f"{value:.2f} ms" if value < 100 else f"{value:.0f} ms"


def verdict(ok: bool) -> str:
    return "yes" if ok else "NO"


def report(sizes, seeding, timings, setup, marking, agents, command, load_before) -> str:
    small, large = sizes
    lines = [
        *reports.head(
            SECTION,
            f"Stores: {small:,} and {large:,} items over {SOURCES} sources, as many error records; "
            f"every call goes through the modules; the figures are the best of {REPEATS} calls after a "
            "warm-up, the two stores taking turns, with every thread of the benchmark on one CPU "
            "(the medians, shown last, carry the load of this shared machine)",
            command=command,
            date_note=reports.load_note(load_before),
        ),
        "Seeding (bulk inserts into the tables), then the upgrade on opening (every index and the search index):",
        "",
        "| store | inserts | upgrade on opening |",
        "|---|---|---|",
    ]
    for size in sizes:
        lines.append(f"| {size:,} items | {seeding[size]['insert']:.1f} s | {seeding[size]['upgrade']:.1f} s |")
    lines += [
        "",
        f"| call | {small:,} | {large:,} | ratio | target met | medians, {small:,} / {large:,} |",
        "|---|---|---|---|---|---|",
    ]
    all_met = True
    for kind, name, _ in calls(large):
        key = name if kind != "offset" else "offset"
        (first, first_median), (second, second_median) = timings[small][key], timings[large][key]
        ratio = second / first
        if kind in ("page", "single"):
            met = ratio <= MAX_RATIO and second < MAX_CALL_MS
        elif kind == "query":
            met = second < MAX_QUERY_MS
        else:
            met = second < MAX_OFFSET_MS
        all_met &= met
        shown = name if kind != "offset" else "list_pelorins, the last page of a source (offset)"
        lines.append(
            f"| {shown} | {ms(first)} | {ms(second)} | {ratio:.2f} | {verdict(met)} | "
            f"{ms(first_median)} / {ms(second_median)} |"
        )
    lines += [
        "",
        f"A session running one trivial statement (best of {REPEATS}, {large:,} store): "
        f"{ms(setup[0])} on the pooled engine, {ms(setup[1])} on a connection opened for it.",
    ]
    lines += [
        "",
        "Marking all read with every tenth record unread (timed once; a batch of "
        f"{MARK_BATCH_SIZE:,} records per transaction), while another connection writes a small "
        "transaction every 10 ms:",
        "",
        "| store | records changed | time | writes meanwhile | write p50 | p95 | max |",
        "|---|---|---|---|---|---|---|",
    ]
    for size in sizes:
        elapsed, changed, waits = marking[size]
        lines.append(
            f"| {size:,} items | {changed:,} | {ms(elapsed)} | {len(waits)} | {ms(waits[len(waits) // 2])} "
            f"| {ms(waits[int(len(waits) * 0.95)])} | {ms(waits[-1])} |"
        )
    lines += [
        "",
        "The agent on a queue of small local files (its own process), while this process resets a "
        "random item through the module every 50 ms:",
        "",
        "| store | queue | items synced | seconds | items/s | resets | reset p50 | p95 | max | errors | WAL peak | WAL idle |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for label, run in agents.items():
        lines.append(
            f"| {label} | {run['queue']:,} | {run['synced']:,} | {run['seconds']:.1f} | {run['rate']:.0f} | "
            f"{run['resets']} | {ms(run['p50'])} | {ms(run['p95'])} | {ms(run['max'])} | {len(run['failures'])} | "
            f"{run['wal_peak'] / 2**20:.1f} MiB | {run['wal_idle'] / 2**20:.1f} MiB |"
        )
    runs = list(agents.values())
    rates_met = all(run["rate"] >= MIN_AGENT_RATE for run in runs)
    drop = 1 - runs[1]["rate"] / runs[0]["rate"]
    resets_met = all(run["p95"] < MAX_RESET_P95_MS and not run["failures"] for run in runs)
    lines += [
        "",
        "| target | met |",
        "|---|---|",
        f"| every call above within its target | {verdict(all_met)} |",
        f"| agent at least {MIN_AGENT_RATE:.0f} items/s | {verdict(rates_met)} |",
        f"| agent in the {large:,} store within {MAX_AGENT_DROP:.0%} of the 100k store | "
        f"{verdict(drop <= MAX_AGENT_DROP)} ({drop:+.0%}) |",
        f"| reset p95 under {MAX_RESET_P95_MS:.0f} ms, no error | {verdict(resets_met)} |",
    ]
    for run in runs:
        for failure in sorted(set(run["failures"])):
            lines.append(f"\nA reset failed: {failure}")
    return "\n".join(lines) + "\n\n" + NOTES


def write_section(results: pathlib.Path, text: str) -> None:
    """Puts the section in place of its previous version, keeping every other section."""
    old = results.read_text() if results.exists() else ""
    start = old.find(SECTION)
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        end = old.find("\n## ", start + len(SECTION))
        new = old[:start] + text + (old[end:] if end >= 0 else "")
    results.write_text(new)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs=2, default=[10_000, 1_000_000], metavar=("SMALL", "LARGE"))
    parser.add_argument("--agent-seconds", type=float, default=300.0, help="longest agent run")
    parser.add_argument("--results", type=pathlib.Path, help="put the report into this Markdown file")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that the cleanup below runs

    load_before = os.getloadavg()[0]
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-store-"))
    try:
        files = work / "files"
        make_files(files, QUEUE)
        sizes = options.sizes
        seeding, timings, marking = {}, {}, {}
        homes = {size: work / f"home-{size}" for size in sizes}
        for size, home_dir in homes.items():
            seeding[size] = seed(home_dir, size, files)
            print(f"seeded {size:,} items: {seeding[size]}", flush=True)
            timings[size] = {}
        with on_one_cpu():
            for index, (kind, name, _) in enumerate(calls(sizes[0])):
                key = name if kind != "offset" else "offset"
                measured = interleaved_ms(lambda size: calls(size)[index][2], homes)
                for size, value in measured.items():
                    timings[size][key] = value
                print(f"  {name}: " + ", ".join(f"{ms(measured[size][0])} (median {ms(measured[size][1])})" for size in sizes), flush=True)
            with home(homes[sizes[1]]):
                setup = session_setup_ms()
                print(f"session set-up: pooled {ms(setup[0])}, new connection {ms(setup[1])}", flush=True)
        for size, home_dir in homes.items():
            with home(home_dir):
                marking[size] = mark_tenth_unread_ms()
        agent_home = work / "home-agent"
        seeding[QUEUE] = seed(agent_home, QUEUE, files)
        agents = {}
        for label, home_dir, size in (
            (f"{QUEUE:,} items", agent_home, QUEUE),
            (f"{sizes[1]:,} items", work / f"home-{sizes[1]}", sizes[1]),
        ):
            agents[label] = run_agent(home_dir, size, options.agent_seconds)
            print(f"agent, {label}: {agents[label]}", flush=True)
        command = "PYTHONPATH=src:standins .venv/bin/python bench/bench_store.py" + (
            f" --results {options.results}" if options.results else ""
        )
        text = report(sizes, seeding, timings, setup, marking, agents, command, load_before)
        print(text)
        if options.results:
            write_section(options.results, text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
