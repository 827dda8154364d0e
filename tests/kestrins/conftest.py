"""Fixtures of the kestrins tests.

Contract tests rebind the module's outside names to the recording fakes of
``fakes.kestrins.World``; the integration tests keep their server fixtures with them.
"""

from __future__ import annotations

import pytest
from fakes.kestrins import World

from velkor_api.python_api.auth.local import kestrins as kestrins_module


@pytest.fixture(scope="session")
def kestrins():
    """The module, imported once per process."""
    return kestrins_module


@pytest.fixture
def world(kestrins, monkeypatch):
    """Recording fakes installed in the module for this test."""
    world = World()
    world.install(kestrins, monkeypatch)
    return world
