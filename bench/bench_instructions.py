"""Instructions per call of each operation of bench_calls.py and of its plain-Python twin,
counted by callgrind: the total of a run of N calls minus that of a run of none (after the
same warm-up), divided by N. Counts are repeatable where wall-clock times are not (another
process on the machine changes times, not instructions). Needs valgrind.

    PYTHONPATH=src:standins .venv/bin/python bench/bench_instructions.py [--calls 1000]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import timeit
import warnings
from pathlib import Path

WARMUP = 200


def run_calls(index, side, calls):
    """In the measured process: the operation's statement, WARMUP + `calls` times."""
    import asyncio

    import bench_calls

    loop = asyncio.new_event_loop()
    fakes = dict(zip(("vantel", "pelorins", "kestrins"), bench_calls.make_fakes(loop)))
    label, name, statement = bench_calls.OPERATIONS[index]
    module = {"vantel": bench_calls.vantel, "pelorins": bench_calls.pelorins, "kestrins": bench_calls.kestrins}[name]
    twin = {"vantel": bench_calls.plain_vantel, "pelorins": bench_calls.plain_pelorins, "kestrins": bench_calls.plain_kestrins}[name]
    bench_calls.install(module, fakes[name])
    bench_calls.install(twin, fakes[name])
    timer = timeit.Timer(statement, globals={"op": module if side == "cpp" else twin})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        timer.timeit(WARMUP)
        timer.timeit(calls)


def instructions(index, side, calls):
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
             "--run", str(index), side, str(calls)],
            check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        summary = re.search(r"^summary: (\d+)", out.read_text(), re.MULTILINE)
        return int(summary.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--run", nargs=3, help=argparse.SUPPRESS)
    options = parser.parse_args()
    sys.path.insert(0, str(Path(__file__).parent))
    if options.run:
        index, side, calls = options.run
        run_calls(int(index), side, int(calls))
        return
    import bench_calls

    print("| operation | C++ | plain Python | C++ / plain |")
    print("|---|---|---|---|")
    for index, (label, _, _) in enumerate(bench_calls.OPERATIONS):
        per_call = {}
        for side in ("cpp", "plain"):
            total = instructions(index, side, options.calls) - instructions(index, side, 0)
            per_call[side] = total / options.calls
        print(f"| {label} | {per_call['cpp']:,.0f} | {per_call['plain']:,.0f} | {per_call['cpp'] / per_call['plain']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
