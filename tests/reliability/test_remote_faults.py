"""The remote server down, silent, slow or answering garbage.

Every request waits a bounded time ($VELKOR_CLIENT_TIMEOUT, short here), the modules
raise their mapped errors (kestrins) or the client's clear ones (reports), and nothing
is kept locally that the server did not confirm: no token after a failed creation, the
local token still there after a failed revoke, the token cache untouched.
"""

from __future__ import annotations

import asyncio
import socket
from contextlib import ExitStack

import pytest

from misbehaving_server import BEHAVIOURS, MisbehavingServer, redirect_to
from reliability_support import dump_client_database, dump_store, seed_store
from velkor_api.app.exceptions.general_handler import ServerOperationError, ServerUnreachableError
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import vantel
from velkor_client.exceptions import RemoteServerError
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.dao.users import dao_users
from velkor_client.local.database import dispose_engines, get_db_session_context
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.remote.kestrins import TOKEN_CACHE
from velkor_client.settings.user_settings import UserSettings, save_user_settings

USER = "sub-ada"
UID = "uid-1"

# How each way of failing reads to the client: the server cannot be reached ("unreachable"),
# it refused or answered something unusable ("refusal"), or it answered 2xx with a body that
# only an operation which needs the body cares about ("odd success").
KINDS = {
    "is down": "unreachable",
    "stalls": "unreachable",
    "trickles": "unreachable",
    "trickles its headers": "unreachable",
    "hangs up": "unreachable",
    "answers HTML": "refusal",
    "answers 500": "refusal",
    "answers 418 without a body": "refusal",
    "floods": "refusal",
    "redirects": "refusal",
    "answers a wrong shape": "odd success",
    "answers a JSON list": "odd success",
}


def free_port_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}"


@pytest.fixture(params=list(KINDS))
def bad_server(request, remote_server, monkeypatch):
    """The misbehaving server's URL and the kind of failure; a redirect points at a real
    server, which must never be reached."""
    monkeypatch.setenv("VELKOR_CLIENT_TIMEOUT", "0.5")
    with ExitStack() as stack:
        if request.param == "is down":
            url = free_port_url()
        else:
            behaviour = (
                redirect_to(remote_server.url + "/api/v1/tokens")
                if request.param == "redirects"
                else BEHAVIOURS[request.param]
            )
            url = stack.enter_context(MisbehavingServer(behaviour)).url
        yield url, KINDS[request.param]
    assert remote_server.requests == []


@pytest.fixture
def client(velkor_home, bad_server):
    """Ada logged in at the bad server; with ``holding_token``, she holds a token issued by it."""
    url, _ = bad_server
    save_user_settings(UserSettings(user_sub=USER, username="ada", server_url=url, session_token="session"))
    with get_db_session_context() as session:
        dao_users.upsert(USER, "Ada", "Lovelace", session)
    TOKEN_CACHE.clear()
    yield url
    TOKEN_CACHE.clear()
    dispose_engines()


def give_token(url: str) -> APIKeyInfo:
    info = APIKeyInfo(uid=UID, name="laptop", api_token="vkt_secret", server_url=url)
    with get_db_session_context() as session:
        dao_api_token.write(USER, info, session)
    TOKEN_CACHE[USER] = info
    return info


def local_token():
    with get_db_session_context() as session:
        return dao_api_token.read(USER, session)


def test_creation_fails_with_the_mapped_error_and_keeps_no_token(client, bad_server):
    _, kind = bad_server
    before = dump_client_database()

    expected = (
        (ServerUnreachableError, "^Cannot reach the server to create the token\\.$")
        if kind == "unreachable"
        else (ServerOperationError, "^Server error while creating token: ")
    )
    with pytest.raises(expected[0], match=expected[1]):
        asyncio.run(kestrins.create_api_token("laptop"))

    assert dump_client_database() == before
    assert local_token() is None and TOKEN_CACHE == {}


def test_revoke_fails_with_the_mapped_error_and_keeps_the_local_token(client, bad_server):
    _, kind = bad_server
    info = give_token(client)

    if kind == "odd success":
        # A 2xx answer to a revoke is a revoke, whatever its body.
        asyncio.run(kestrins.delete_api_token(UID))
        assert local_token() is None and USER not in TOKEN_CACHE
        return
    before = dump_client_database()
    expected = (
        (ServerUnreachableError, "^Cannot reach the server to revoke the token\\.$")
        if kind == "unreachable"
        else (ServerOperationError, "^Server error while revoking token: ")
    )
    with pytest.raises(expected[0], match=expected[1]):
        asyncio.run(kestrins.delete_api_token(UID))

    assert dump_client_database() == before
    assert local_token() == info and TOKEN_CACHE[USER] == info


def test_check_never_reads_a_failure_or_garbage_as_a_verdict(client, bad_server):
    info = give_token(client)
    before = dump_client_database()

    # Not "valid: false" for an answer that says nothing about the token.
    with pytest.raises(ServerUnreachableError, match="^Cannot reach the server to validate the token\\.$"):
        asyncio.run(kestrins.check_api_token(UID))

    assert dump_client_database() == before
    assert TOKEN_CACHE == {USER: info}


def test_report_fails_with_the_clients_error_and_changes_no_store(client, bad_server):
    _, kind = bad_server
    asyncio.run(seed_store())
    before = dump_store()

    if kind == "odd success":
        asyncio.run(vantel.report_vantel("the agent is stuck"))
    else:
        with pytest.raises(ConnectionError if kind == "unreachable" else RemoteServerError):
            asyncio.run(vantel.report_vantel("the agent is stuck"))

    assert dump_store() == before


def test_oversized_token_name_is_the_servers_refusal_not_an_unreachable_server(velkor_home, remote_server):
    # The server refuses a body over its limit; it reads the body first, so the client
    # gets that answer instead of a connection broken while it was still sending.
    from velkor_client.remote.endpoints.auth import login
    from velkor_server import DEFAULT_DEMO_USER

    user = login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password).user_sub
    try:
        with pytest.raises(ServerOperationError, match="^Server error while creating token: 413 .*too large"):
            asyncio.run(kestrins.create_api_token("x" * (10 * 1024 * 1024)))
        with get_db_session_context() as session:
            assert dao_api_token.read(user, session) is None
        assert remote_server.tokens == [] and TOKEN_CACHE == {}

        created = asyncio.run(kestrins.create_api_token("laptop"))  # the connection pool and the server are fine
        assert [token.uid for token in remote_server.tokens] == [created.uid]
    finally:
        TOKEN_CACHE.clear()
        dispose_engines()


@pytest.mark.parametrize(
    "setting, seconds",
    [(None, 10.0), ("0.25", 0.25), ("3", 3.0), ("0", 10.0), ("-1", 10.0), ("soon", 10.0), ("inf", 10.0), ("nan", 10.0)],
)
def test_request_timeout_comes_from_the_environment_when_it_is_a_positive_number(monkeypatch, setting, seconds):
    from velkor_client import _transport

    if setting is None:
        monkeypatch.delenv(_transport.TIMEOUT_ENV, raising=False)
    else:
        monkeypatch.setenv(_transport.TIMEOUT_ENV, setting)
    assert _transport.default_timeout() == seconds
