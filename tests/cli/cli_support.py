"""Helpers for driving ``velkor`` as a user would: a separate process each time,
against the sandbox home that tests/conftest.py points VELKOR_HOME at."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from shared import SEEDED_ITEMS, Store, seed_store  # noqa: F401 (the CLI tests import them from here)

# Generous: a loaded 2-core machine may take seconds to start Python.
COMMAND_TIMEOUT = 90


@dataclass(frozen=True)
class Run:
    returncode: int
    stdout: str
    stderr: str

    def json(self) -> Any:
        return json.loads(self.stdout)


def cli_environment() -> dict[str, str]:
    environment = dict(os.environ)  # VELKOR_HOME and PYTHONPATH come from the test's environment
    if environment.get("PYTHONPATH"):
        # Absolute, so that a command run from another folder still finds the sources.
        entries = environment["PYTHONPATH"].split(os.pathsep)
        environment["PYTHONPATH"] = os.pathsep.join(os.path.abspath(entry) for entry in entries if entry)
    environment["VELKOR_VANTEL_INTERVAL"] = "0.2"  # inherited by the services the tool starts
    return environment


def velkor_command(*args: str) -> list[str]:
    return [sys.executable, "-m", "velkor_api", *args]


def run_velkor(*args: str, input: str | None = None, cwd: Path | None = None) -> Run:
    completed = subprocess.run(
        velkor_command(*args),
        input=input,
        capture_output=True,
        text=True,
        env=cli_environment(),
        cwd=cwd,
        timeout=COMMAND_TIMEOUT,
    )
    return Run(completed.returncode, completed.stdout, completed.stderr)


def stop_services() -> None:
    """Stops both background services of the home in VELKOR_HOME, whatever state they are in."""
    from velkor_service_manager.services import sync_api, vantel

    for service in (vantel.get_service(), sync_api.get_service()):
        service.stop()


def free_port() -> int:
    """A loopback port that nothing listens on (a connection there is refused)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def processes_with_home(home: Path) -> list[int]:
    """Live processes whose VELKOR_HOME is ``home``: what a run left behind."""
    marker = f"VELKOR_HOME={home}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue  # gone meanwhile, or not ours to read
        if marker in environ.split(b"\0") and state not in ("Z", "X"):
            found.append(int(entry.name))
    return found
