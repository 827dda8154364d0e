"""How long the ``velkor`` tool takes to answer, as a person runs it: a new process each time.

    PYTHONPATH=src:standins .venv/bin/python bench/bench_cli.py [--runs N] [--results bench/RESULTS.md]

Side by side, in turns so that the load of the shared machine falls on all of them alike:
- the interpreter starting and doing nothing;
- the interpreter importing every module of the outside packages that ``velkor status``
  loads (listed by running it: SQLAlchemy with its asyncio, ORM and SQLite layers, aiosqlite,
  greenlet, pydantic and its core, asyncio), and nothing else;
- ``velkor status`` in a set-up home, ``velkor --help`` and ``velkor logs api``.

Also, in this process: the cost of building the schema models at import, which the tool no
longer pays for models it does not use.

With ``--results`` the report replaces its own section of that file (or is added at its end).
"""

from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import reports

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECTION = "## The command-line tool's response time"

# Lists, in a process of its own, the modules from outside the project that `velkor status`
# has loaded by its end, beyond those the interpreter loads at start: on one line those of
# installed packages (and asyncio), on the next those and the standard library's.
LIST_DEPENDENCIES = """
import contextlib, io, sys, sysconfig
at_start = set(sys.modules)
from velkor_api.cli import main
with contextlib.redirect_stdout(io.StringIO()):
    main(["status"])
installed = sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]
loaded = [
    (name, str(getattr(module, "__file__", None) or ""))
    for name, module in sorted(sys.modules.items())
    if not name.startswith("velkor") and name not in at_start  # the project's own, wherever installed
]
print(", ".join(name for name, file in loaded if name == "asyncio" or file.startswith(installed)))
print(", ".join(name for name, file in loaded if not name.startswith("_") or file))
"""

SCHEMA_MODULES = (
    "velkor_api.app.schemas.sync.sync_status",
    "velkor_api.app.schemas.sync.pelorins",
    "velkor_api.app.schemas.auth.local.kestrins",
    "velkor_api.app.schemas.sync.connectors",
)

PACKAGES = "outside packages that status loads, imported"
EVERYTHING = "the same and the standard library modules it loads, imported"
FROZEN = "the same, then the collector's objects frozen, as the tool does before it exits"
TARGET_STATUS_RATIO = 1.2
TARGET_QUICK_SECONDS = 0.150


def _environment(home: pathlib.Path) -> dict[str, str]:
    environment = dict(os.environ, VELKOR_HOME=str(home))
    paths = [str(ROOT / "src"), str(ROOT / "standins")]
    if environment.get("PYTHONPATH"):
        paths = [os.path.abspath(entry) for entry in environment["PYTHONPATH"].split(os.pathsep) if entry]
    environment["PYTHONPATH"] = os.pathsep.join(paths)
    environment.pop("COLUMNS", None)
    # Every module compiled once, by the warm-up runs, as an installed package has it: never at
    # each start, even where the caller's environment turns writing bytecode off. Kept beside
    # the home, so nothing is written into the sources.
    environment.pop("PYTHONDONTWRITEBYTECODE", None)
    environment["PYTHONPYCACHEPREFIX"] = str(home.parent / "bytecode")
    return environment


def _time_process(command: list[str], environment: dict[str, str]) -> float:
    started = time.perf_counter()
    completed = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if completed.returncode != 0:
        raise SystemExit(f"{command} failed: {completed.stderr.decode(errors='replace')}")
    return elapsed


def status_dependencies(home: pathlib.Path) -> tuple[str, str]:
    """Import statements of the outside modules `velkor status` loads: of installed packages, and of
    those with the standard library's."""
    completed = subprocess.run(
        [sys.executable, "-c", LIST_DEPENDENCIES], env=_environment(home), capture_output=True, text=True, check=True
    )
    packages, everything = completed.stdout.splitlines()
    # A module that cannot be imported by name on its own (a frozen or private helper) is skipped.
    importing = f"import importlib\nfor name in {everything.split(', ')!r}:\n"
    importing += "    try:\n        importlib.import_module(name)\n    except ImportError:\n        pass"
    return f"import {packages}", importing


def measure_processes(runs: int, home: pathlib.Path) -> dict[str, list[float]]:
    environment = _environment(home)
    python = sys.executable
    velkor = [python, "-m", "velkor_api"]
    packages, everything = status_dependencies(home)
    variants = {
        "interpreter start": [python, "-c", "pass"],
        PACKAGES: [python, "-c", packages],
        EVERYTHING: [python, "-c", everything],
        # The tool freezes what it leaves before exiting, which spares the interpreter's last
        # collections; here the imports get the same, to show the tool's own work alone.
        FROZEN: [python, "-c", everything + "\nimport gc\ngc.freeze()"],
        "velkor status": [*velkor, "status"],
        "velkor --help": [*velkor, "--help"],
        "velkor logs api": [*velkor, "logs", "api"],
    }
    for command in variants.values():  # warm the page cache and the bytecode caches
        _time_process(command, environment)
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(runs):
        for name, command in variants.items():
            times[name].append(_time_process(command, environment))
    return times


def set_up_home(home: pathlib.Path) -> None:
    """A home as a user has it: the store made, a few sources and items, a short log."""
    environment = _environment(home)
    folder = home / "files"
    folder.mkdir(parents=True)
    for number in range(20):
        (folder / f"file-{number}.txt").write_text("x")
    subprocess.run(
        [sys.executable, "-m", "velkor_api", "sources", "add", "Files", str(folder)],
        env=environment,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    (home / "logs").mkdir()
    (home / "logs" / "api.log").write_text(
        "".join(f"2026-12-13 04:00:{n % 60:02d},000 INFO api: request {n}\n" for n in range(200))
    )


def measure_schema_build() -> tuple[float, float]:
    """Seconds to import the schema modules as they are (build deferred), and to build every model."""
    sys.path[:0] = [str(ROOT / "src"), str(ROOT / "standins")]
    import pydantic  # noqa: F401 (its own import is not the schemas' cost)
    from pydantic import BaseModel

    import velkor_vantel.models.enums  # noqa: F401 (imported by the schemas; not theirs to pay)

    started = time.perf_counter()
    modules = [importlib.import_module(name) for name in SCHEMA_MODULES]
    imported = time.perf_counter() - started
    models = [
        value
        for module in modules
        for value in vars(module).values()
        if isinstance(value, type) and issubclass(value, BaseModel) and value.__module__ == module.__name__
    ]
    started = time.perf_counter()
    for model in models:
        model.model_rebuild(force=True)
    built = time.perf_counter() - started
    return imported, built


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def report(times: dict[str, list[float]], schema: tuple[float, float], runs: int, load_before: float) -> str:
    medians = {name: statistics.median(values) for name, values in times.items()}
    lows = {name: min(values) for name, values in times.items()}
    lines = [
        *reports.head(
            SECTION,
            command="PYTHONPATH=src:standins .venv/bin/python bench/bench_cli.py --results bench/RESULTS.md",
            date_note=f" (a shared machine: medians of {runs} runs taken in turns, and the fastest run)"
            + reports.load_note(load_before),
        ),
        "| process | median | fastest |",
        "|---|---|---|",
        *(f"| {name} | {ms(medians[name])} | {ms(lows[name])} |" for name in times),
        "",
        f"Importing the four schema modules takes {ms(schema[0])} with their build deferred; building"
        f" every model in them takes {ms(schema[1])} more, paid now only by a command that uses a model,"
        " and only for that model.",
        "",
        "Every process runs from compiled bytecode, written by the warm-up runs into a folder of the"
        " benchmark's own, as an installed package has it. Runs from the sources with"
        " PYTHONDONTWRITEBYTECODE=1 (as this machine's shells have it) compile at every start the"
        " project's own modules that `velkor status` loads, some 50 of them, which the runs of this"
        " benchmark before this one did.",
        "",
        "### Targets",
        "",
        "| target | measured (median) | met |",
        "|---|---|---|",
    ]
    floors = (
        (PACKAGES, "the import of its outside packages"),
        (EVERYTHING, "the import of everything it loads from outside the project"),
        (FROZEN, "the same import, with the collector's objects frozen at the end as the tool does"),
    )
    for floor, what in floors:
        ratio = medians["velkor status"] / medians[floor]
        lines.append(
            f"| `velkor status` at most {TARGET_STATUS_RATIO}x {what} | {ratio:.2f}x |"
            f" {'yes' if ratio <= TARGET_STATUS_RATIO else 'NO'} |"
        )
    for name in ("velkor --help", "velkor logs api"):
        lines.append(
            f"| `{name}` under {ms(TARGET_QUICK_SECONDS)} | {ms(medians[name])} |"
            f" {'yes' if medians[name] < TARGET_QUICK_SECONDS else 'NO'} |"
        )
    return "\n".join(lines) + "\n"


def write_section(path: pathlib.Path, section: str) -> None:
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    if SECTION in text:
        before, after = text.split(SECTION, 1)
        following = after.find("\n## ")
        rest = after[following + 1 :] if following >= 0 else ""
        text = before + section + ("\n" + rest if rest else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section if text else section
    path.write_text(text, encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="runs of each process (default 15)")
    parser.add_argument("--results", type=pathlib.Path, help="write the report into this file's section")
    args = parser.parse_args()
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="velkor-bench-") as work:
        home = pathlib.Path(work) / "home"
        set_up_home(home)
        times = measure_processes(args.runs, home)
    text = report(times, measure_schema_build(), args.runs, load_before)
    print(text)
    if args.results:
        write_section(args.results, text)


if __name__ == "__main__":
    main()
