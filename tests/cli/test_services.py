"""Starting and stopping the real background services through ``velkor``."""

from __future__ import annotations

import time

# The agent's first pass needs a Python start-up; a loaded machine may take a while.
AGENT_DEADLINE_SECONDS = 60


def test_agent_lifecycle(velkor, services):
    installed = velkor("services", "install", "--json")
    assert installed.returncode == 0, installed.stderr
    assert installed.json()["vantel_service"] == "not_running"
    assert installed.json()["sync_api_service"] == "running"

    started = velkor("start", "--json")
    assert started.returncode == 0, started.stderr
    assert (started.json()["vantel_service"], started.json()["vantel_status"]) == ("running", "running")

    # Starting a running agent and stopping a stopped one say so and succeed, as a service manager does.
    again = velkor("start")
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout.startswith("Sync agent is already running.\nSync agent service  running\n")

    deadline = time.monotonic() + AGENT_DEADLINE_SECONDS
    while (status := velkor("status", "--json").json())["sync_iteration_count"] < 1:
        assert time.monotonic() < deadline, f"the agent made no pass: {status}"
        time.sleep(0.2)
    assert status["last_update"] is not None

    [record] = velkor("logs", "vantel", "-n", "1", "--json").json()
    assert "Sync agent started" in record  # nothing to sync, so nothing else is logged
    assert "Sync API listening on 127.0.0.1:" in velkor("logs", "api").stdout

    stopped = velkor("stop")
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stdout.startswith("Sync agent stopped.\n")
    assert "Sync agent service  not running" in stopped.stdout
    assert "Sync loop           unavailable" in stopped.stdout
    assert velkor("status", "--json").json()["sync_iteration_count"] >= 1  # the store keeps its count

    not_running = velkor("stop")
    assert (not_running.returncode, not_running.stderr) == (0, "")
    assert not_running.stdout.startswith("Sync agent is not running.\nSync agent service  not running\n")

    # Starting again after a stop: the service is started anew, the loop status stays running.
    assert velkor("start", "--json").json()["vantel_service"] == "running"

    removed = velkor("services", "uninstall", "--json")
    assert removed.returncode == 0, removed.stderr
    assert (removed.json()["vantel_service"], removed.json()["sync_api_service"]) == ("not_installed", "not_installed")
