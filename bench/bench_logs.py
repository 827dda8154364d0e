"""Benchmark of get_recent_log_lines (velkor_api.python_api.admin.logs).

Generates a 10 MB current log plus a 10 MB backup of timestamped records, some with stack
traces, in two mixes (a typical service log, and a trace-heavy one), and times n = 500 and
n = -1 through
  - the native reader (the module as imported),
  - the module's general path (its C++ generators and deque, forced by rebinding `deque`),
  - the same algorithm in plain Python (generators + deque, as the rules are written),
  - coreutils `tail` for scale (a new process per run, so its start-up is included).
Then measures, each in a fresh subprocess, the peak memory of n = 500 on 2 x 10 MB and on
2 x 100 MB files whose last records are byte-identical, so only the file size differs.

Run from the repository root, after building the module:
    PYTHONPATH=src:standins .venv/bin/python bench/bench_logs.py [--results bench/RESULTS.md]
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import reports

MB = 1024 * 1024
TAIL_RECORDS = 2000  # records at the end of every generated log, the same whatever its size
TARGET_N = 500

# --- log generation ---


def _timestamp(rng: random.Random, index: int) -> str:
    seconds = index * 7 + rng.randrange(7)
    return "2024-05-{:02d} {:02d}:{:02d}:{:02d},{:03d} ".format(
        1 + seconds // 86400 % 28,
        seconds // 3600 % 24,
        seconds // 60 % 60,
        seconds % 60,
        rng.randrange(1000),
    )


# Levels with their weights, and the share of non-error records that carry a stack trace too
# (every ERROR record does).
PROFILES = {
    "typical": ({"INFO": 70, "DEBUG": 15, "WARNING": 10, "ERROR": 5}, 0.01),
    "trace-heavy": ({"INFO": 3, "DEBUG": 1, "WARNING": 1, "ERROR": 1}, 0.08),
}


def _record(rng: random.Random, index: int, profile: str) -> str:
    weights, other_traces = PROFILES[profile]
    level = rng.choices(list(weights), list(weights.values()))[0]
    module = rng.choice(["sync.loop", "api.routes", "store.session", "connectors.mail", "auth"])
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 18)))
    head = f"{_timestamp(rng, index)}{level:<7} [{module}] {words}"
    if level != "ERROR" and rng.random() >= other_traces:
        return head + "\n"
    depth = rng.randrange(4, 30)
    frames = []
    for depth_index in range(depth):
        name = rng.choice(WORDS)
        frames.append(f'  File "/opt/velkor/{module.replace(".", "/")}/{name}.py", '
                      f"line {rng.randrange(1, 900)}, in {name}_{depth_index}\n")
        frames.append(f"    result = {name}(session, item_id={rng.randrange(10**6)})\n")
    error = rng.choice(["ValueError", "KeyError", "sqlite3.OperationalError", "TimeoutError"])
    return head + "\nTraceback (most recent call last):\n" + "".join(frames) + f"{error}: {words}\n"


WORDS = ("item source token connector refresh retry queue batch update sync status "
         "request response timeout session commit rollback user folder message").split()


def write_log(path: pathlib.Path, size: int, seed: int, profile: str) -> None:
    """About `size` bytes of records; the last TAIL_RECORDS records depend only on `seed`."""
    tail_rng = random.Random(seed)
    tail = "".join(_record(tail_rng, 10**6 + i, profile) for i in range(TAIL_RECORDS)).encode()
    rng = random.Random(seed * 7919 + size)
    with path.open("wb") as file:
        written, index = 0, 0
        chunk = []
        while written + len(tail) < size:
            record = _record(rng, index, profile).encode()
            chunk.append(record)
            written += len(record)
            index += 1
            if len(chunk) >= 4096:
                file.write(b"".join(chunk))
                chunk.clear()
        file.write(b"".join(chunk))
        file.write(tail)


def make_logs(home: pathlib.Path, size: int, profile: str) -> pathlib.Path:
    log_dir = home / "logs"
    log_dir.mkdir(parents=True, exist_ok=True)
    write_log(log_dir / "api.log.1", size, seed=1, profile=profile)
    write_log(log_dir / "api.log", size, seed=2, profile=profile)
    return log_dir


# --- the algorithm in plain Python ---

_RECORD_START = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} ")


def plain_iter_rotated_and_current(current):
    backup = current.parent / (current.name + ".1")
    if backup.exists():
        with backup.open("r", encoding="utf-8", errors="replace") as file:
            yield from file
    with current.open("r", encoding="utf-8", errors="replace") as file:
        yield from file


def plain_iter_log_records(raw_lines):
    buffer = []
    for raw in raw_lines:
        line = raw.rstrip("\n")
        if _RECORD_START.match(line) and buffer:
            yield "\n".join(buffer)
            buffer = [line]
        else:
            buffer.append(line)
    if buffer:
        yield "\n".join(buffer)


def plain_get_recent_log_lines(file_name, n):
    from velkor_client.settings.folders import get_log_dir

    log_path = pathlib.Path(get_log_dir()) / file_name
    if not log_path.exists():
        raise FileNotFoundError(log_path)
    if n == 0:
        return []
    maxlen = None if n < 0 else n
    records = plain_iter_log_records(plain_iter_rotated_and_current(log_path))
    return list(collections.deque(records, maxlen=maxlen))


# --- timing ---


def timed(call, repeats):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def time_variants(log_dir: pathlib.Path):
    from velkor_api.python_api.admin import logs

    class PlainDeque(collections.deque):
        pass

    api = logs.LogService.api

    def general(n):
        logs.deque = PlainDeque  # any rebinding sends the call down the general path
        try:
            return logs.get_recent_log_lines(api, n)
        finally:
            logs.deque = collections.deque

    rows = {}
    results = {}
    for n, repeats in ((TARGET_N, (300, 5, 5)), (-1, (25, 5, 5))):
        native_repeats, general_repeats, plain_repeats = repeats
        logs.get_recent_log_lines(api, n)  # warm the page cache and the code
        rows[("native", n)], results[("native", n)] = timed(
            lambda: logs.get_recent_log_lines(api, n), native_repeats)
        rows[("general", n)], results[("general", n)] = timed(lambda: general(n), general_repeats)
        rows[("plain", n)], results[("plain", n)] = timed(
            lambda: plain_get_recent_log_lines("api.log", n), plain_repeats)
        assert results[("native", n)] == results[("general", n)] == results[("plain", n)], n

    tail = shutil.which("tail")
    if tail:
        lines = sum(record.count("\n") + 1 for record in results[("native", TARGET_N)])
        rows[("tail", TARGET_N)], _ = timed(lambda: subprocess.run(
            [tail, "-n", str(lines), str(log_dir / "api.log")], stdout=subprocess.DEVNULL,
            check=True), 50)
        rows[("tail", -1)], _ = timed(lambda: subprocess.run(
            [tail, "-q", "-n", "+1", str(log_dir / "api.log.1"), str(log_dir / "api.log")],
            stdout=subprocess.DEVNULL, check=True), 15)
        rows["tail_lines"] = lines
    rows["records_total"] = len(results[("native", -1)])
    rows["tail_bytes"] = sum(len(r.encode()) + 1 for r in results[("native", TARGET_N)])
    total = (log_dir / "api.log").stat().st_size + (log_dir / "api.log.1").stat().st_size
    rows["tail_share"] = 100 * rows["tail_bytes"] / total
    return rows


# --- memory, in a fresh process per measurement ---

MEMORY_CHILD = r"""
import collections, json, os, re, sys, tracemalloc
from velkor_api.python_api.admin import logs
variant, mode = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[3])))
import bench_logs
api = logs.LogService.api
if variant == "general":
    class PlainDeque(collections.deque):
        pass
    logs.deque = PlainDeque
if variant == "plain":
    call = lambda: bench_logs.plain_get_recent_log_lines("api.log", 500)
else:
    call = lambda: logs.get_recent_log_lines(api, 500)
if mode == "tracemalloc":
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    print(json.dumps({"peak": peak, "records": len(result)}))
else:
    def status(field):
        with open("/proc/self/status") as file:
            return int(re.search(field + r":\s+(\d+) kB", file.read()).group(1))
    with open("/proc/self/clear_refs", "w") as file:
        file.write("5")  # the peak resident size starts again from the current one
    before = status("VmRSS")
    result = call()
    print(json.dumps({"rss_kb": before, "peak_rss_kb": status("VmHWM"), "records": len(result)}))
"""


def measure_memory(home: pathlib.Path, variant: str):
    env = dict(os.environ, VELKOR_HOME=str(home))
    out = {}
    for mode in ("tracemalloc", "rss"):
        completed = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, variant, mode, __file__],
            env=env, capture_output=True, text=True, check=True)
        out.update(json.loads(completed.stdout))
    return out


# --- report ---


def ms(seconds):
    return f"{seconds * 1000:.3f} ms" if seconds < 0.1 else f"{seconds * 1000:.0f} ms"


def time_table(times):
    lines = ["| variant | n = 500 | n = -1 |", "|---|---|---|"]
    for name, label in (("native", "native reader"), ("general", "general path (C++ generators)"),
                        ("plain", "plain Python"), ("tail", "coreutils `tail`, new process")):
        if (name, TARGET_N) in times:
            lines.append(f"| {label} | {ms(times[(name, TARGET_N)])} | {ms(times[(name, -1)])} |")
    lines.append("")
    lines.append(f"The files hold {times['records_total']} records; the last 500 take "
                 f"{times['tail_bytes'] / 1024:.0f} KiB ({times['tail_share']:.2f} % of the bytes; "
                 f"{times.get('tail_lines', '?')} lines, the count given to `tail -n`).")
    return lines


def time_targets(profile, times):
    native_500, native_all = times[("native", TARGET_N)], times[("native", -1)]
    plain_500, plain_all = times[("plain", TARGET_N)], times[("plain", -1)]
    return [
        (f"{profile}: n = 500 at least 100x faster than plain Python",
         f"{plain_500 / native_500:.0f}x", plain_500 / native_500 >= 100),
        (f"{profile}: n = 500 at most 1 % of the native n = -1 time",
         f"{100 * native_500 / native_all:.2f} %", native_500 <= 0.01 * native_all),
        (f"{profile}: n = -1 at least 5x faster than plain Python",
         f"{plain_all / native_all:.1f}x", plain_all / native_all >= 5),
    ]


def memory_table(memory, sizes):
    lines = ["| variant | files | tracemalloc peak | resident: before the call, peak growth |",
             "|---|---|---|---|"]
    for (variant, size), m in memory.items():
        lines.append(f"| {variant} | 2 x {size // MB} MB | {m['peak'] / 1024:.0f} KiB | "
                     f"{m['rss_kb'] / 1024:.1f} MiB, +{(m['peak_rss_kb'] - m['rss_kb'])} KiB |")
    small, large = sizes
    peak_small, peak_large = memory[("native", small)]["peak"], memory[("native", large)]["peak"]
    growth_small = memory[("native", small)]["peak_rss_kb"] - memory[("native", small)]["rss_kb"]
    growth_large = memory[("native", large)]["peak_rss_kb"] - memory[("native", large)]["rss_kb"]
    targets = [
        (f"n = 500 peak memory, 2 x {large // MB} MB against 2 x {small // MB} MB (tracemalloc)",
         f"{100 * (peak_large - peak_small) / peak_small:+.1f} %",
         abs(peak_large - peak_small) <= 0.1 * peak_small),
        (f"n = 500 peak resident growth, 2 x {large // MB} MB against 2 x {small // MB} MB",
         f"{growth_small} KiB -> {growth_large} KiB",
         abs(growth_large - growth_small) <= 0.1 * max(growth_small, 1)),
    ]
    return lines, targets


def report(times_by_profile, memory, sizes):
    lines = []
    targets = []
    for profile, times in times_by_profile.items():
        lines += [f"### {profile} log, 2 x 10 MB", ""] + time_table(times) + [""]
        targets += time_targets(profile, times)
    table, memory_targets = memory_table(memory, sizes)
    lines += ["### Peak memory of one call with n = 500 (typical log), each in a fresh process",
              ""] + table + [""]
    targets += memory_targets
    lines += ["### Targets", "", "| target | measured | met |", "|---|---|---|"]
    lines += [f"| {label} | {value} | {'yes' if met else 'NO'} |" for label, value, met in targets]
    return "\n".join(lines)


EXPLANATION = """\
How to read this:
- Times are medians of repeated calls on files in the page cache (each variant is called once
  first as a warm-up). The `tail` times include starting a process (about a millisecond).
- The typical log has 5 % ERROR records, each with a stack trace of 4 to 30 frames, and 1 % of
  the other records with one too; the trace-heavy log has a trace on about a fifth of its
  records. The native reader reads n = 500 from the end of the current file, so its time
  follows the bytes of the last 500 records, not the size of the files: the n = 500 / n = -1
  ratio therefore tracks the share of the files' bytes that those records take (shown under
  each table).
- Memory is measured in a fresh process per figure. tracemalloc sees the call's Python
  objects and the native reader's byte buffers (they come from the interpreter's raw
  allocator), everything but a few KiB of bookkeeping; its peak is the precise figure. The
  resident size is the process's (interpreter and imports included) just before the call, and
  how much its peak rose during the call (the peak is reset through /proc/self/clear_refs
  first; ru_maxrss cannot be used in a child process, as Linux carries the parent's peak over
  fork and exec). The 10 MB and 100 MB files end with the same 2000 records byte for byte, so
  only the file size differs.
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--results", type=pathlib.Path, help="write the report to this file")
    parser.add_argument("--large-mb", type=int, default=100, help="size of the large pair")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="velkor-bench-logs-"))
    small, large = 10 * MB, args.large_mb * MB
    try:
        times = {}
        for profile in PROFILES:
            home = work / profile
            print(f"{profile}: generating 2 x 10 MB, timing ...", file=sys.stderr)
            log_dir = make_logs(home, small, profile)
            os.environ["VELKOR_HOME"] = str(home)
            times[profile] = time_variants(log_dir)
        small_home, large_home = work / "typical", work / "large"
        print(f"typical: generating 2 x {args.large_mb} MB ...", file=sys.stderr)
        make_logs(large_home, large, "typical")
        memory = {}
        for variant in ("native", "general", "plain"):
            for size, home in ((small, small_home), (large, large_home)):
                print(f"memory: {variant}, 2 x {size // MB} MB ...", file=sys.stderr)
                memory[(variant, size)] = measure_memory(home, variant)
    finally:
        shutil.rmtree(work)

    table = report(times, memory, (small, large))
    command = "PYTHONPATH=src:standins .venv/bin/python bench/bench_logs.py " + " ".join(
        sys.argv[1:])
    text = "\n".join(reports.head("# get_recent_log_lines benchmark", command=command.strip())) + (
        f"\n{table}\n\n{EXPLANATION}")
    print(text)
    if args.results:
        args.results.write_text(text)


if __name__ == "__main__":
    main()
