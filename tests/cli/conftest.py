"""Fixtures for running ``velkor`` against the real stand-ins in the sandbox home."""

from __future__ import annotations

import asyncio

import pytest

from cli_support import Store, run_velkor, seed_store, stop_services


@pytest.fixture
def velkor(velkor_home):
    """``velkor(*args)`` runs the tool in the sandbox home and returns its ``Run``."""
    return run_velkor


@pytest.fixture
def services(velkor_home):
    """For tests whose commands start services: both are stopped afterwards, on every path."""
    yield
    stop_services()


@pytest.fixture
def logged_in(velkor, remote_server):
    """The demo user logged in at ``remote_server``, through ``velkor login``."""
    from velkor_server import DEFAULT_DEMO_USER

    run = velkor("login", remote_server.url, DEFAULT_DEMO_USER.username, input=DEFAULT_DEMO_USER.password + "\n")
    assert run.returncode == 0, run.stderr
    return remote_server


@pytest.fixture
def store(velkor_home) -> Store:
    """The real SQLite store of the sandbox home, seeded by ``seed_store``."""
    return asyncio.run(seed_store())
