"""Fixtures of the sync API's tests: the application over the real stand-ins, through httpx."""

from __future__ import annotations

import asyncio

import pytest

from host_support import HOST, TestClient
from shared import Store, client_state, seed_store  # noqa: F401 (client_state: a fixture)
from velkor_api.app.access import Access, new_access_token
from velkor_api.app.main import create_app


@pytest.fixture(autouse=True)
def fresh_client(client_state):
    """Every test here uses the real client library."""


@pytest.fixture
def access() -> Access:
    return Access(new_access_token(), HOST)


@pytest.fixture
def anonymous(velkor_home, access):
    """A client of the application without credentials."""
    # Faults are answered as the service answers them (500), not raised into the test.
    with TestClient(create_app(access), base_url=f"http://{HOST}", raise_server_exceptions=False) as client:
        yield client


@pytest.fixture
def api(anonymous, access):
    """A client sending the access token as a bearer header, as scripts do."""
    anonymous.headers["Authorization"] = f"Bearer {access.token}"
    return anonymous


@pytest.fixture
def store(velkor_home) -> Store:
    return asyncio.run(seed_store())


@pytest.fixture
def logged_in(remote_server):
    """The demo user logged in at the loopback server: the settings."""
    from velkor_client.remote.endpoints.auth import login
    from velkor_server import DEFAULT_DEMO_USER

    return login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)


@pytest.fixture
def installed_services(velkor_home, monkeypatch):
    """Both services installed (neither started); whatever a test starts is stopped afterwards."""
    from shared import export_package_roots
    from velkor_service_manager.services import sync_api, vantel

    export_package_roots(monkeypatch)
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", "0.2")
    services = [vantel.get_service(), sync_api.get_service()]
    for service in services:
        service.install()
    yield
    for service in services:
        service.stop()
