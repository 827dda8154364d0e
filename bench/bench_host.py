"""Load on the sync API: 50 clients for 30 s over a mixed set of endpoints, while the agent works.

Two runs in one sandbox home, one after the other, from this process against a server process:

- "C++ modules": the sync API service itself, started by the service manager;
- "plain Python": the same program and application with the operations rebound to their
  plain-Python twins (bench/plain_*.py, and the plain log reader of bench_logs.py); the
  endpoints look each operation up on its module at every call, so only the operations differ.

The mixed set is every endpoint that has a twin: status, error log, item listing, item report,
token listing and the API's log. The agent runs (service started, a pass every 0.2 s) over a
source whose files are missing, so it keeps failing and writing to the store; the error-log
endpoint also writes (one request in six marks an error viewed). Everything stays on the
loopback interface, and everything started is stopped and removed on every exit.

    PYTHONPATH=src:standins .venv/bin/python bench/bench_host.py [--clients 50] [--seconds 30] [--results bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reports  # noqa: E402

ITEMS = 200
ERRORS = 50
RECORDS_PER_LOG_PAGE = 20


def endpoints(source_id: int, item_id: int, error_ids: list[int]) -> list[tuple[str, str, str, dict | None]]:
    """(label, method, path, JSON body) of the mixed set, in the order the clients cycle through."""
    return [
        ("GET status", "GET", "/api/v1/sync/status", None),
        ("GET errors", "GET", "/api/v1/sync/errors?limit=10", None),
        ("GET items (50)", "GET", f"/api/v1/sync/sources/{source_id}/items?limit=50", None),
        ("POST item report", "POST", f"/api/v1/sync/items/{item_id}/report/generate", {"message": "load"}),
        ("GET tokens", "GET", "/api/v1/tokens", None),
        ("GET api log", "GET", f"/api/v1/logs/api?n={RECORDS_PER_LOG_PAGE}", None),
        ("PATCH error viewed", "PATCH", f"/api/v1/sync/errors/{error_ids[0]}", {"viewed": True}),
    ]


async def seed(home: Path) -> tuple[int, int, list[int]]:
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_sources import crud_sync_sources
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context

    async with get_db_session_context() as db:
        source = await crud_sync_sources.create_sync_source(
            db, name="Load", connector="local_folder", default_scope="office", config_data={"path": str(home / "none")}
        )
        item_ids = []
        for number in range(ITEMS):
            item = await crud_pelorins.create_sync_item(db, sync_source_id=source.id, data_identifier=f"f{number}.txt")
            item_ids.append(item.id)
        error_ids = []
        for number in range(ERRORS):
            error = await crud_sync_status.add_sync_status_error(db, f"failure {number}", source="Load")
            error_ids.append(error.id)
    return source.id, item_ids[0], error_ids


def serve_twin() -> int:
    """The sync API program with every benchmarked operation rebound to its plain-Python twin."""
    import bench_logs
    import plain_kestrins
    import plain_pelorins
    import plain_vantel

    from velkor_api.python_api.admin import logs
    from velkor_api.python_api.auth.local import kestrins
    from velkor_api.python_api.sync import pelorins, vantel
    from velkor_service_manager.programs import sync_api

    vantel.get_sync_status = plain_vantel.get_sync_status
    vantel.get_sync_errors = plain_vantel.get_sync_errors
    pelorins.list_pelorins = plain_pelorins.list_pelorins
    pelorins.generate_sync_item_report = plain_pelorins.generate_sync_item_report
    kestrins.list_kestrins = plain_kestrins.list_kestrins
    logs.get_recent_log_lines = lambda service, n: bench_logs.plain_get_recent_log_lines(f"{service.value}.log", n)
    return sync_api.main()


def percentile(sorted_values: list[float], fraction: float) -> float:
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


async def load(base: str, token: str, mix, clients: int, seconds: float) -> dict:
    import httpx

    latencies: dict[str, list[float]] = {label: [] for label, *_ in mix}
    failures: dict[str, int] = {}
    deadline = time.monotonic() + seconds
    # Idle connections are dropped before the server's keep-alive timeout (5 s) can close them
    # under a request just sent on them.
    limits = httpx.Limits(max_connections=clients, max_keepalive_connections=clients, keepalive_expiry=2.0)
    headers = {"Authorization": f"Bearer {token}"}

    async with httpx.AsyncClient(base_url=base, headers=headers, limits=limits, timeout=30) as http:

        async def client(offset: int) -> None:
            for label, method, path, body in itertools.islice(itertools.cycle(mix), offset, None):
                if time.monotonic() >= deadline:
                    return
                started = time.perf_counter()
                try:
                    response = await http.request(method, path, json=body)
                    ok = response.status_code < 400
                except httpx.HTTPError as error:
                    ok, response = False, error
                if ok:
                    latencies[label].append(time.perf_counter() - started)
                else:
                    key = f"{label}: {getattr(response, 'status_code', type(response).__name__)}"
                    failures[key] = failures.get(key, 0) + 1

        started = time.monotonic()
        await asyncio.gather(*(client(number) for number in range(clients)))
        elapsed = time.monotonic() - started
    return {"elapsed": elapsed, "latencies": latencies, "failures": failures}


def merge(results) -> dict:
    merged: dict = {"elapsed": 0.0, "latencies": {}, "failures": {}}
    for result in results:
        merged["elapsed"] += result["elapsed"]
        for label, values in result["latencies"].items():
            merged["latencies"].setdefault(label, []).extend(values)
        for key, count in result["failures"].items():
            merged["failures"][key] = merged["failures"].get(key, 0) + count
    merged["all"] = sorted(value for values in merged["latencies"].values() for value in values)
    return merged


def wait_for(check, what: str, seconds: float = 60) -> object:
    deadline = time.monotonic() + seconds
    while not (result := check()):
        if time.monotonic() > deadline:
            raise SystemExit(f"bench_host: timed out waiting for {what}")
        time.sleep(0.05)
    return result


def run_variant(label: str, start, stop, mix, loads: list[tuple[int, float]]) -> list[dict]:
    """One server started, then each (clients, seconds) load in turn against it."""
    from velkor_api.app.access import read_access_token
    from velkor_service_manager.programs.sync_api import read_port_file

    start()
    try:
        port = wait_for(read_port_file, f"the {label} server's port")
        token = wait_for(read_access_token, f"the {label} server's token")
        results = []
        for clients, seconds in loads:
            print(f"{label}: {clients} clients for {seconds:.1f} s on 127.0.0.1:{port}", flush=True)
            results.append(asyncio.run(load(f"http://127.0.0.1:{port}", token, mix, clients, seconds)))
        return results
    finally:
        stop()
        wait_for(lambda: read_port_file() is None, f"the {label} server to stop")


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument(
        "--single-seconds", type=float, default=6.0, help="one client alone, first: the time of a request on its own"
    )
    parser.add_argument("--results", help="append the section to this Markdown file")
    parser.add_argument("--serve-twin", action="store_true", help=argparse.SUPPRESS)  # the twin's server process
    options = parser.parse_args()
    if options.serve_twin:
        return serve_twin()

    home = Path(tempfile.mkdtemp(prefix="velkor-bench-host-"))
    os.environ["VELKOR_HOME"] = str(home)
    os.environ["VELKOR_VANTEL_INTERVAL"] = "0.2"
    # The services' interpreters find the packages where this one does.
    roots = [str(Path(__file__).resolve().parent.parent / folder) for folder in ("src", "standins")]
    os.environ["PYTHONPATH"] = os.pathsep.join(roots + [os.environ.get("PYTHONPATH", "")])

    from velkor_service_manager.services import sync_api, vantel

    agent, api = vantel.get_service(), sync_api.get_service()
    twin: list[subprocess.Popen] = []

    def start_twin() -> None:
        output = open(home / "logs" / "twin.out", "ab")
        twin.append(subprocess.Popen([sys.executable, __file__, "--serve-twin"], stdout=output, stderr=output))
        output.close()

    def stop_twin() -> None:
        process = twin.pop()
        process.terminate()
        process.wait(timeout=30)

    load_before = os.getloadavg()[0]
    try:
        source_id, item_id, error_ids = asyncio.run(seed(home))
        mix = endpoints(source_id, item_id, error_ids)
        agent.install()
        api.install()
        agent.start()
        servers = {"C++ modules": (api.start, api.stop), "plain Python": (start_twin, stop_twin)}
        # Two halves each, alternating, so that a drift of the machine's load or of the agent's
        # work weighs on both alike.
        loads = [(1, options.single_seconds / 2), (options.clients, options.seconds / 2)]
        halves = [(label, run_variant(label, *servers[label], mix, loads)) for label in [*servers, *servers]]
        single = {label: merge(runs[0] for name, runs in halves if name == label) for label in servers}
        results = {label: merge(runs[1] for name, runs in halves if name == label) for label in servers}
    finally:
        for process in twin:
            process.kill()
        agent.uninstall()
        api.uninstall()
        shutil.rmtree(home, ignore_errors=True)

    load_after = os.getloadavg()[0]
    table = [
        "| server | clients | requests | requests/s | p50 | p95 | p99 | errors |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for clients, measured in ((options.clients, results), (1, single)):
        for label, result in measured.items():
            values = result["all"]
            errors = sum(result["failures"].values())
            failures = ", ".join(f"{key} x{count}" for key, count in result["failures"].items())
            table.append(
                f"| {label} | {clients} | {len(values)} | {len(values) / result['elapsed']:.0f} "
                f"| {ms(percentile(values, 0.5))} | {ms(percentile(values, 0.95))} | {ms(percentile(values, 0.99))} "
                f"| {f'{errors} ({failures})' if errors else 'none'} |"
            )
    columns = [(label, measured) for measured in (results, single) for label in measured]
    per_endpoint = [
        "| endpoint | "
        + " | ".join(f"{label}, {options.clients if measured is results else 1} client(s): p50" for label, measured in columns)
        + " |",
        "|---" * (len(columns) + 1) + "|",
    ]
    for endpoint, *_ in mix:
        cells = [
            ms(statistics.median(measured[label]["latencies"][endpoint])) if measured[label]["latencies"][endpoint] else "-"
            for label, measured in columns
        ]
        per_endpoint.append(f"| {endpoint} | " + " | ".join(cells) + " |")
    print("\n".join(table + [""] + per_endpoint))
    if options.results:
        reports.append(
            options.results,
            reports.head(
                "## Load on the sync API: 50 clients over HTTP",
                f"Per server: one client alone for {options.single_seconds:.0f} s, then {options.clients} concurrent "
                f"clients (one httpx client, keep-alive) for {options.seconds:.0f} s, in two alternating halves, each "
                "client cycling through the endpoints below; the agent running throughout",
                date_note=f"; load average {load_before:.1f} before the run, {load_after:.1f} after it "
                "(other jobs share the machine)",
            )
            + table
            + [""]
            + per_endpoint,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
