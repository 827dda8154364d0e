"""Every test gets a sandbox home of its own, so nothing touches the real one."""

import pytest


@pytest.fixture(autouse=True)
def velkor_home(tmp_path, monkeypatch):
    home = tmp_path / "velkor-home"
    home.mkdir()
    monkeypatch.setenv("VELKOR_HOME", str(home))
    return home


@pytest.fixture
def remote_server():
    """The loopback remote server in a thread of the test process, knowing the demo user;
    stopped after the test."""
    from velkor_server import RemoteServer

    server = RemoteServer().start()
    try:
        yield server
    finally:
        server.stop()
