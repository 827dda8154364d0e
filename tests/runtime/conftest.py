"""The runtime is exercised through `get_sync_status` of the vantel module, whose
outside names are rebound to small fakes: a session context and a store whose
status read suspends at points the test controls."""

import types

import pytest

from velkor_api.python_api.sync import vantel


class Session:
    def __init__(self, log):
        self.log = log

    async def __aenter__(self):
        self.log.append("enter")
        return "db"

    async def __aexit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))
        return False


@pytest.fixture
def log():
    return []


@pytest.fixture
def fake_vantel(monkeypatch, log):
    """vantel with a store whose get_status is whatever the test sets on `store.get_status`."""
    store = types.SimpleNamespace()
    monkeypatch.setattr(vantel, "get_db_session_context", lambda: Session(log))
    monkeypatch.setattr(vantel, "crud_sync_status", store)
    monkeypatch.setattr(vantel, "_create_response", lambda record: ("response", record))
    return store
