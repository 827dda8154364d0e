"""Fixtures shared by the tests of the stand-in packages."""

import pytest


# --- the loopback remote server (velkor_server) ---


@pytest.fixture
def remote_server():
    """A running ``velkor_server.RemoteServer`` knowing ``DEFAULT_DEMO_USER``; stopped after the test."""
    from velkor_server import RemoteServer

    server = RemoteServer().start()
    try:
        yield server
    finally:
        server.stop()
