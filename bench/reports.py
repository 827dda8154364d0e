"""The lines every benchmark's report in RESULTS.md starts with: its heading, the machine,
the date and the command, then notes on how it was measured."""

from __future__ import annotations

import datetime
import os
import pathlib
import platform
import sys


def machine() -> str:
    model = "unknown CPU"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (
        f"{model}, {os.cpu_count()} logical CPUs; {platform.system()} {platform.release()}; "
        f"Python {platform.python_version()}"
    )


def head(heading: str, *notes: str, command: str | None = None, date_note: str = "") -> list[str]:
    """The report's first lines; ``command`` defaults to the one this process runs."""
    command = command or " ".join(["python"] + sys.argv)
    return [
        heading,
        "",
        f"- Machine: {machine()}",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC{date_note}",
        f"- Command: `{command}`",
        *(f"- {note}" for note in notes),
        "",
    ]


def load_note(load_before: float) -> str:
    """For the date line (``date_note``): the machine's load average before the run and now."""
    return (
        f"; load average {load_before:.1f} before the run, {os.getloadavg()[0]:.1f} after it"
        " (other developers' builds and tests share the machine)"
    )


def append(results: str | pathlib.Path, lines: list[str]) -> None:
    """Adds the report at the end of the results file."""
    with open(results, "a") as out:
        out.write("\n" + "\n".join(lines) + "\n")
