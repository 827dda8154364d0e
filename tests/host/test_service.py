"""The sync API as a running service: ``velkor services install``, ``velkor open`` and ``velkor serve``."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import sys

import httpx
import pytest

from shared import export_package_roots, wait_until

COMMAND_TIMEOUT = 90


@pytest.fixture
def velkor(velkor_home, monkeypatch):
    """``velkor(*args)`` runs the tool in a process of its own, in the sandbox home."""
    export_package_roots(monkeypatch)

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "velkor_api", *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT
        )

    return run


@pytest.fixture
def sync_api_service(velkor, velkor_home):
    from velkor_service_manager.services import sync_api

    yield
    sync_api.get_service().stop()


def test_open_without_a_running_sync_api(velkor):
    run = velkor("open")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == (
        "velkor: error: the sync API is not running; start it with 'velkor serve' or 'velkor services install'\n"
    )


def test_the_installed_service_serves_the_dashboard_at_the_address_open_prints(velkor, velkor_home, sync_api_service):
    assert velkor("services", "install").returncode == 0
    # The service starts in the background: its address exists once it listens.
    wait_until(lambda: (velkor_home / "data" / "sync_api.port").exists(), "the port file")
    url = velkor("open").stdout.strip()
    token_file = velkor_home / "data" / "sync_api.token"
    token = token_file.read_text().strip()
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert url.endswith(f"/?access_token={token}") and url.startswith("http://127.0.0.1:")

    with httpx.Client(timeout=30) as browser:
        entered = browser.get(url, follow_redirects=True)
        assert entered.status_code == 200 and "Sync agent service" in entered.text
        assert str(entered.url) == url.split("?")[0]  # the token has left the address
        status = browser.get(url.split("?")[0] + "api/v1/sync/status")
        assert status.json()["sync_api_service"] == "running"

    assert velkor("serve").stderr == "velkor: error: the sync API service already runs; 'velkor open' prints its address\n"
    log = (velkor_home / "logs" / "api.log").read_text()
    assert '"GET / HTTP/1.1" 303' in log and '"GET /api/v1/sync/status HTTP/1.1" 200' in log
    assert token not in log


def test_serve_runs_in_the_foreground_until_interrupted(velkor, velkor_home):
    port_file = velkor_home / "data" / "sync_api.port"
    server = subprocess.Popen(
        [sys.executable, "-m", "velkor_api", "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        port = int(wait_until(lambda: port_file.exists() and port_file.read_text().strip(), "the port file"))
        assert httpx.get(f"http://127.0.0.1:{port}/health").json() == {"status": "ok"}
        assert velkor("open").stdout.startswith(f"http://127.0.0.1:{port}/?access_token=")
        server.send_signal(signal.SIGINT)  # Ctrl-C
        stdout, stderr = server.communicate(timeout=COMMAND_TIMEOUT)
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()
    assert server.returncode == 0, stderr
    assert stdout.startswith("Serving the sync API on 127.0.0.1 until Ctrl-C")
    assert "Traceback" not in stderr
    assert not port_file.exists() and not (velkor_home / "data" / "sync_api.token").exists()
    assert (velkor_home / "logs" / "api.log").read_text().splitlines()[-1].endswith("Sync API stopped")
