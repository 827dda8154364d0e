"""The modules' own cost per call, against the same operations written in plain Python.

Every outside name of the modules (vantel, pelorins, kestrins) and of their plain-Python twins
(bench/plain_vantel.py, plain_pelorins.py, plain_kestrins.py) is rebound to one shared set of
trivial in-memory fakes, so what is timed is the operation's own work: binding and checking the
arguments, creating and driving the coroutine, calling the outside components, building the
results. The fakes are C-level callables wherever one fits (bound methods of dicts, builtins,
functools.partial, types.SimpleNamespace records), and every awaitable is an asyncio Future that
is already done, so each await returns at once. Coroutines are driven by hand, the same way for
both sides: send(None) until StopIteration.

The two sides are measured interleaved in the same run (C++, plain, C++, plain, ...), each
measurement a timeit loop; the table shows the best per side and the ratio C++ / plain.

Run from the repository root, after building the modules:
    PYTHONPATH=src:standins .venv/bin/python bench/bench_calls.py [--repeats N] [--results FILE]
or, with the installed package: ./dev bench
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import itertools
import os
import pathlib
import statistics
import sys
import timeit
import types
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import plain_kestrins  # noqa: E402
import plain_pelorins  # noqa: E402
import plain_vantel  # noqa: E402
import reports  # noqa: E402
from velkor_api.python_api.auth.local import kestrins  # noqa: E402
from velkor_api.python_api.sync import pelorins, vantel  # noqa: E402

TARGET_RATIO = 0.5

# --- fakes ---


class Key(types.SimpleNamespace):
    """A record that can be a dict key (by identity), for the dict-backed fakes."""

    __hash__ = object.__hash__


def returning(value):
    """A C-level callable of no arguments that returns `value`."""
    return itertools.repeat(value).__next__


def make_fakes(loop):
    def done(result):
        future = loop.create_future()
        future.set_result(result)
        return future

    db = Key(name="store session")
    exited = done(None)

    def session_exit(exc_type, exc, traceback):
        # No C-level callable takes these arguments and returns a constant: the fakes of this
        # kind (the sessions' exits and the two store reads with keywords) are small Python
        # functions, called the same way from both sides.
        return exited

    store_session = type(
        "StoreSession",
        (),
        {"__aenter__": staticmethod(returning(done(db))), "__aexit__": staticmethod(session_exit)},
    )()

    # vantel.get_sync_status: both services installed and running, the loop running.
    service = types.SimpleNamespace(
        status=types.SimpleNamespace(
            installation_status="installed", running_status="running", enablement_status="enabled"
        )
    )
    status_record = types.SimpleNamespace(
        status=types.SimpleNamespace(value="running"), sync_iteration_count=4, last_update=None
    )
    agent_status = functools.partial({"running": "RUNNING", "stopped": "STOPPED"}.__getitem__)
    agent_status.UNAVAILABLE = "UNAVAILABLE"
    agent_status.RUNNING = "RUNNING"

    # vantel.get_sync_errors: ten records.
    error_records = [types.SimpleNamespace(id=i, message=f"error {i}", viewed=False) for i in range(10)]
    errors_done = done(error_records)

    def read_sync_status_errors(db, skip, limit, viewed):
        return errors_done

    vantel_fakes = dict(
        get_db_session_context=returning(store_session),
        crud_sync_status=types.SimpleNamespace(
            get_status={db: done(status_record)}.__getitem__,
            read_sync_status_errors=read_sync_status_errors,
        ),
        vantel=types.SimpleNamespace(get_service=returning(service)),
        sync_api=types.SimpleNamespace(get_service=returning(service)),
        InstallationStatus=types.SimpleNamespace(NOT_INSTALLED="not_installed"),
        RunningStatus=types.SimpleNamespace(RUNNING="running"),
        EnablementStatus=types.SimpleNamespace(DISABLED="disabled"),
        ServiceStatus=types.SimpleNamespace(
            NOT_INSTALLED="not_installed",
            RUNNING="running",
            NOT_ENABLED="not_enabled",
            NOT_RUNNING="not_running",
        ),
        SyncAgentStatus=agent_status,
        SyncStatusReadV1=dict,
        SyncStatusErrors=types.SimpleNamespace(model_validate=bool),
    )

    # pelorins.list_pelorins: a hundred records.
    item_records = [types.SimpleNamespace(id=i, sync_source_id=1) for i in range(100)]
    items_done = done(item_records)

    def list_pelorins(
        db,
        source_id,
        is_synchronized,
        has_priority,
        scope_identifier,
        order_by,
        order_direction,
        offset,
        limit,
        query,
    ):
        return items_done

    # pelorins.generate_sync_item_report: one item of one source with a known connector.
    item_record = Key(id=7, sync_source_id=1)
    item_model = types.SimpleNamespace(
        id=7,
        dataIdentifier="scan-0042.pdf",
        datasetUUID="0b1c",
        syncPriority=1.5,
        hasPriority=False,
        attempts=3,
        status=types.SimpleNamespace(value="failed"),
        last_update=types.SimpleNamespace(isoformat=returning("2024-05-01T12:00:00")),
        sync_record="sync record 7",
    )
    source_record = types.SimpleNamespace(
        connector="drive",
        name="Documents",
        status=types.SimpleNamespace(value="active"),
        owner="ada",
        default_scope="",
        config_data="{}",
    )
    pelorins_fakes = dict(
        get_db_session_context=returning(store_session),
        crud_pelorins=types.SimpleNamespace(
            list_pelorins=list_pelorins, read_sync_item={db: done(item_record)}.get
        ),
        crud_sync_sources=types.SimpleNamespace(read_sync_source={db: done(source_record)}.get),
        get_sync_connectors=returning({"drive": "drive connector data"}),
        ConnectorRead=types.SimpleNamespace(
            model_validate={"drive connector data": "Drive"}.__getitem__
        ),
        SyncItemReadV1=types.SimpleNamespace(model_validate={item_record: item_model}.__getitem__),
        SyncItemReadSummaryV1=types.SimpleNamespace(model_validate=bool),
        REPORT_TEMPLATE_SYNC_ITEM="Sync item {sync_item_id}: {message}",
        format_connector_info={"Drive": "Connector: Drive"}.__getitem__,
        format_sync_record_logs={"sync record 7": "no logs"}.__getitem__,
    )

    # kestrins.list_kestrins: ten users holding a token.
    users = [
        types.SimpleNamespace(
            username=f"sub-{i}",
            firstname=f"First{i}",
            lastname=f"Last{i}",
            api_token={"uid": f"uid-{i}", "name": f"token {i}", "server_url": "http://server"},
        )
        for i in range(10)
    ]
    condition = "users.api_token IS NOT NULL"
    statement = Key(name="select users")
    user_model = Key(api_token=types.SimpleNamespace(isnot={None: condition}.get))
    local_session = types.SimpleNamespace(
        scalars={statement: types.SimpleNamespace(all=returning(users))}.__getitem__
    )
    local_session_context = type(
        "LocalSession",
        (),
        {
            "__enter__": staticmethod(returning(local_session)),
            "__exit__": staticmethod(lambda exc_type, exc, traceback: None),
        },
    )()
    kestrins_fakes = dict(
        get_db_session_context=returning(local_session_context),
        select={user_model: Key(where={condition: statement}.__getitem__)}.__getitem__,
        Users=user_model,
        APITokenReadLocal=dict,
    )
    return vantel_fakes, pelorins_fakes, kestrins_fakes


def install(module, fakes):
    for name, value in fakes.items():
        assert hasattr(module, name), f"{module.__name__} has no {name}"
        setattr(module, name, value)


# --- operations: each a statement run by timeit with `op` bound to one side's module ---

DRIVE = """
coroutine = {call}
try:
    while True:
        coroutine.send(None)
except StopIteration:
    pass
"""

OPERATIONS = [
    ("vantel.get_sync_status", "vantel", DRIVE.format(call="op.get_sync_status()")),
    ("vantel.get_sync_errors (10 records)", "vantel", DRIVE.format(call="op.get_sync_errors()")),
    ("pelorins.list_pelorins (100 records)", "pelorins", DRIVE.format(call="op.list_pelorins(1)")),
    (
        "pelorins.generate_sync_item_report",
        "pelorins",
        DRIVE.format(call="op.generate_sync_item_report(7, 'the file never arrives')"),
    ),
    ("kestrins.list_kestrins (10 users)", "kestrins", DRIVE.format(call="op.list_kestrins()")),
    (
        'refused call: get_sync_errors(limit="x")',
        "vantel",
        "try:\n    op.get_sync_errors(limit='x')\nexcept TypeError:\n    pass\n",
    ),
    ("never-awaited coroutine: get_sync_status()", "vantel", "op.get_sync_status()"),
]


def check_results_agree(modules, twins):
    """Both sides give the same results on the fakes, so they do the same work."""

    def run(coroutine):
        try:
            while True:
                coroutine.send(None)
        except StopIteration as stop:
            return stop.value

    for name in ("vantel", "pelorins", "kestrins"):
        module, twin = modules[name], twins[name]
        for call in {
            "vantel": ["get_sync_status()", "get_sync_errors()", "get_sync_errors(3, 1.9, True)"],
            "pelorins": ["list_pelorins(1)", "generate_sync_item_report(7, 'm')"],
            "kestrins": ["list_kestrins()"],
        }[name]:
            mine, theirs = run(eval("module." + call)), run(eval("twin." + call))
            assert mine == theirs, (call, mine, theirs)
    for call in ["get_sync_errors(limit='x')", "get_sync_errors(1, viewed=0)"]:
        errors = []
        for side in (modules["vantel"], twins["vantel"]):
            try:
                eval("side." + call)
            except TypeError as error:
                errors.append(str(error))
        assert len(errors) == 2 and errors[0] == errors[1], errors


def measure(statement, module, twin, repeats, target_seconds):
    timers = {
        side: timeit.Timer(statement, globals={"op": target})
        for side, target in (("cpp", module), ("plain", twin))
    }
    # Loop counts from one calibration of the plain side, then the same count for both.
    number, _ = timers["plain"].autorange()
    once = timers["plain"].timeit(number) / number
    number = max(1, int(target_seconds / once))
    times = {"cpp": [], "plain": []}
    for _ in range(repeats):
        for side in ("cpp", "plain"):
            times[side].append(timers[side].timeit(number) / number)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15, help="measurements per side")
    parser.add_argument("--seconds", type=float, default=0.02, help="length of one measurement")
    parser.add_argument("--results", help="append the table to this Markdown file")
    options = parser.parse_args()

    loop = asyncio.new_event_loop()
    vantel_fakes, pelorins_fakes, kestrins_fakes = make_fakes(loop)
    modules = {"vantel": vantel, "pelorins": pelorins, "kestrins": kestrins}
    twins = {"vantel": plain_vantel, "pelorins": plain_pelorins, "kestrins": plain_kestrins}
    for fakes, name in ((vantel_fakes, "vantel"), (pelorins_fakes, "pelorins"), (kestrins_fakes, "kestrins")):
        install(modules[name], fakes)
        install(twins[name], fakes)

    rows = []
    with warnings.catch_warnings():
        # Never-awaited coroutines warn on both sides; the same filter for both.
        warnings.simplefilter("ignore", RuntimeWarning)
        check_results_agree(modules, twins)
        for label, name, statement in OPERATIONS:
            times = measure(statement, modules[name], twins[name], options.repeats, options.seconds)
            best = {side: min(values) for side, values in times.items()}
            median = {side: statistics.median(values) for side, values in times.items()}
            rows.append((label, best, median))
            print(
                f"{label:44s} C++ {best['cpp'] * 1e9:8.0f} ns   plain {best['plain'] * 1e9:8.0f} ns"
                f"   ratio {best['cpp'] / best['plain']:.2f} (median {median['cpp'] / median['plain']:.2f})",
                flush=True,
            )
    loop.close()

    table = [
        "| operation | C++ per call | plain Python per call | ratio (best) | ratio (median) | at most 1/2 |",
        "|---|---|---|---|---|---|",
    ]
    for label, best, median in rows:
        ratio = best["cpp"] / best["plain"]
        table.append(
            f"| {label} | {best['cpp'] * 1e9:.0f} ns | {best['plain'] * 1e9:.0f} ns | {ratio:.2f} "
            f"| {median['cpp'] / median['plain']:.2f} | {'yes' if ratio <= TARGET_RATIO else 'NO'} |"
        )
    print()
    print("\n".join(table))
    if options.results:
        reports.append(
            options.results,
            reports.head(
                "## Per-call cost of the modules against plain Python",
                f"{options.repeats} interleaved measurements per side of about {options.seconds * 1000:.0f} ms each",
            )
            + table,
        )

if __name__ == "__main__":
    main()
