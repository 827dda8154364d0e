"""Fixtures of the vantel module's tests: the module itself, and its outside names rebound to
the recording fakes of the shared fakes module."""

import types

import pytest

from fakes import Service, Sessions, service_module, status_record, store_calls
from velkor_api.python_api.sync import vantel as vantel_module
from velkor_vantel.models.enums import SyncLoopStatus

STORE_OPERATIONS = (
    "get_status",
    "update_status",
    "read_sync_status_errors",
    "set_sync_status_error_viewed",
    "mark_all_sync_status_errors_viewed",
)


@pytest.fixture(scope="session")
def vantel():
    return vantel_module


@pytest.fixture
def fake(monkeypatch, vantel):
    """The module's store session, store and both services rebound to recording fakes."""
    log = []
    store = store_calls(log, STORE_OPERATIONS)
    store.get_status.result = status_record()
    store.update_status.result = status_record(SyncLoopStatus.RUNNING)
    sessions = Sessions(log)
    agent = Service(log, "agent")
    api = Service(log, "api")
    monkeypatch.setattr(vantel, "get_db_session_context", sessions)
    monkeypatch.setattr(vantel, "crud_sync_status", store)
    monkeypatch.setattr(vantel, "vantel", service_module(agent))
    monkeypatch.setattr(vantel, "sync_api", service_module(api))
    return types.SimpleNamespace(log=log, store=store, sessions=sessions, agent=agent, api=api)
