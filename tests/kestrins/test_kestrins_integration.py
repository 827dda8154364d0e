"""The kestrins module against the real client library: its SQLite database, its user
settings and the loopback remote server."""

import asyncio
import re

import pytest
from sqlalchemy import select

from velkor_api.app.exceptions.auth.general_handler import NoUserLoggedInError
from velkor_api.app.exceptions.auth.local.kestrins_handler import TokenNotFoundError, UserAlreadyHasTokenError
from velkor_api.app.exceptions.general_handler import ServerOperationError, ServerUnreachableError
from velkor_api.app.schemas.auth.local.kestrins import (
    APITokenCheckResponse,
    APITokenCreateResponse,
    APITokenReadLocal,
)
from velkor_client.exceptions import RemoteServerError
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.database import get_db_session_context
from velkor_client.local.models.tables import Users
from velkor_client.remote.endpoints.auth import login, logout
from velkor_client.remote.kestrins import TOKEN_CACHE
from velkor_client.settings.user_settings import UserSettings, save_user_settings
from velkor_server import RemoteServer

from shared import client_state  # noqa: F401 (a fixture)

ADA = ("ada", "ada-password")
GRACE = ("grace", "grace-password")


@pytest.fixture(autouse=True)
def fresh_client(client_state):
    """Every test here uses the real client library."""


@pytest.fixture
def server():
    """A loopback server knowing Ada (with both names) and Grace (first name only)."""
    server = RemoteServer(users=[])
    server.add_user(*ADA, "Ada", "Lovelace")
    server.add_user(*GRACE, "Grace", None)
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def ada(server):
    """Ada logged in at the test's server: her settings."""
    return login(server.url, *ADA)


def run(coroutine):
    return asyncio.run(coroutine)


def local_tokens():
    """The token record of every local user, by user_sub."""
    with get_db_session_context() as session:
        return {user.username: user.api_token for user in session.scalars(select(Users))}


def requests(server, method, path_start):
    return [(r.method, r.path, r.status) for r in server.requests if r.method == method and r.path.startswith(path_start)]


def error_texts(error):
    texts = []
    while error is not None:
        texts += [str(error), repr(error)]
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


def test_token_lifecycle(kestrins, server, ada):
    created = run(kestrins.create_api_token("laptop"))
    assert isinstance(created, APITokenCreateResponse)
    assert (created.name, created.server_url) == ("laptop", server.url)
    [issued] = server.tokens
    assert (issued.uid, issued.name, issued.owner_sub) == (created.uid, "laptop", ada.user_sub)
    stored = {"uid": created.uid, "name": "laptop", "api_token": created.api_token, "server_url": server.url}
    assert local_tokens() == {ada.user_sub: stored}

    listing = run(kestrins.list_kestrins())
    assert listing == [
        APITokenReadLocal(
            user_sub=ada.user_sub,
            user_name="Ada Lovelace",
            api_key_name="laptop",
            api_key_uid=created.uid,
            server_url=server.url,
        )
    ]
    assert created.api_token not in repr(listing) + "".join(entry.model_dump_json() for entry in listing)

    assert run(kestrins.check_api_token(created.uid)) == APITokenCheckResponse(valid=True)
    assert server.revoke_token(created.uid)
    assert run(kestrins.check_api_token(created.uid)) == APITokenCheckResponse(valid=False)

    # The server has already forgotten the token: deleting it still removes it locally.
    assert run(kestrins.delete_api_token(created.uid)) is None
    assert requests(server, "DELETE", "/api/v1/tokens/") == [("DELETE", f"/api/v1/tokens/{created.uid}", 404)]
    assert local_tokens() == {ada.user_sub: None}
    assert run(kestrins.list_kestrins()) == []


def test_delete_revokes_a_live_token_and_forgets_it_locally(kestrins, server, ada):
    created = run(kestrins.create_api_token("laptop"))
    assert ada.user_sub in TOKEN_CACHE

    run(kestrins.delete_api_token(created.uid))

    assert server.tokens == []
    assert requests(server, "DELETE", "/api/v1/tokens/") == [("DELETE", f"/api/v1/tokens/{created.uid}", 204)]
    assert local_tokens() == {ada.user_sub: None}
    assert ada.user_sub not in TOKEN_CACHE
    # A new token can be created once the old one is gone.
    assert run(kestrins.create_api_token("again")).name == "again"


def test_a_token_is_revoked_with_its_own_value_whoever_is_logged_in(kestrins, server, ada):
    ada_token = run(kestrins.create_api_token("ada's laptop"))
    login(server.url, *GRACE)

    # Grace's session is not what revokes it (it could not): the token's own value is.
    run(kestrins.delete_api_token(ada_token.uid))
    assert server.tokens == []
    assert requests(server, "DELETE", "/api/v1/tokens/") == [("DELETE", f"/api/v1/tokens/{ada_token.uid}", 204)]
    assert local_tokens()[ada.user_sub] is None


def test_create_names_the_token_after_the_machine_by_default(kestrins, server, ada):
    created = run(kestrins.create_api_token())
    assert re.fullmatch(r"[^\s@]+@\S+ \([^()]+\) - [0-9a-f]+", created.name)
    assert [token.name for token in server.tokens] == [created.name]


def test_every_local_holder_is_listed_and_checked(kestrins, server, ada):
    ada_token = run(kestrins.create_api_token("ada's laptop"))
    grace = login(server.url, *GRACE)
    grace_token = run(kestrins.create_api_token("grace's desk"))

    listing = sorted(run(kestrins.list_kestrins()), key=lambda entry: entry.api_key_name)
    assert [(e.user_sub, e.user_name, e.api_key_uid) for e in listing] == [
        (ada.user_sub, "Ada Lovelace", ada_token.uid),
        (grace.user_sub, "Grace", grace_token.uid),  # no last name: no trailing "None"
    ]
    # Checking needs no login of the token's owner: the token speaks for itself.
    assert run(kestrins.check_api_token(ada_token.uid)).valid is True


# --- refusals ---


def test_create_needs_a_logged_in_user(kestrins, server, ada):
    logout()  # keeps the server address
    with pytest.raises(NoUserLoggedInError, match=r"^No user is currently logged in\.$"):
        run(kestrins.create_api_token("laptop"))
    assert server.tokens == []


def test_create_needs_a_server_url(kestrins):
    save_user_settings(UserSettings(user_sub="sub-ada", username="ada", session_token="session"))
    with pytest.raises(NoUserLoggedInError, match=r"^No server URL configured\.$"):
        run(kestrins.create_api_token("laptop"))


def test_create_refuses_a_second_token(kestrins, server, ada):
    first = run(kestrins.create_api_token("laptop"))
    with pytest.raises(UserAlreadyHasTokenError) as raised:
        run(kestrins.create_api_token("another"))
    assert str(raised.value) == f"User '{ada.user_sub}' already has a local API token. Delete it first."
    assert [token.uid for token in server.tokens] == [first.uid]
    assert len(requests(server, "POST", "/api/v1/tokens")) == 1


@pytest.mark.parametrize("operation", ["delete_api_token", "check_api_token"])
def test_an_unknown_uid_is_refused_without_asking_the_server(kestrins, server, ada, operation):
    created = run(kestrins.create_api_token("laptop"))
    with pytest.raises(TokenNotFoundError, match=r"^No local token found with uid 'no-such-uid'\.$"):
        run(getattr(kestrins, operation)("no-such-uid"))
    assert requests(server, "DELETE", "/") == []
    assert requests(server, "POST", "/api/v1/tokens/check") == []
    assert local_tokens()[ada.user_sub]["uid"] == created.uid


# --- remote failures ---


def forget_local_token(user_sub):
    with get_db_session_context() as session:
        dao_api_token.delete(user_sub, session)


@pytest.mark.parametrize(
    "operation, message",
    [
        ("delete_api_token", "Cannot reach the server to revoke the token."),
        ("check_api_token", "Cannot reach the server to validate the token."),
    ],
)
def test_server_down_with_a_stored_token(kestrins, server, ada, operation, message):
    created = run(kestrins.create_api_token("laptop"))
    before = local_tokens()
    server.stop()

    with pytest.raises(ServerUnreachableError) as raised:
        run(getattr(kestrins, operation)(created.uid))
    assert str(raised.value) == message
    assert isinstance(raised.value.__context__, ConnectionError)
    assert created.api_token not in error_texts(raised.value)
    assert local_tokens() == before  # a failed revoke keeps the local record
    assert [entry.api_key_uid for entry in run(kestrins.list_kestrins())] == [created.uid]


def test_server_down_at_creation(kestrins, server, ada):
    server.stop()
    with pytest.raises(ServerUnreachableError, match=r"^Cannot reach the server to create the token\.$") as raised:
        run(kestrins.create_api_token("laptop"))
    assert isinstance(raised.value.__context__, ConnectionError)
    assert local_tokens() == {ada.user_sub: None}


def test_server_refusals_are_server_operation_errors(kestrins, server, ada):
    created = run(kestrins.create_api_token("laptop"))
    # The local record's value is not the token's any more: its server refuses to revoke with it.
    with get_db_session_context() as session:
        user = session.scalars(select(Users).where(Users.username == ada.user_sub)).one()
        user.api_token = {**user.api_token, "api_token": "vkt_not-the-token"}
    # And the server no longer knows the session: creating refuses too.
    save_user_settings(ada.model_copy(update={"session_token": "stale-session"}))

    with pytest.raises(ServerOperationError) as raised:
        run(kestrins.delete_api_token(created.uid))
    refusal = raised.value.__context__
    assert isinstance(refusal, RemoteServerError) and refusal.status == 401
    assert str(raised.value) == f"Server error while revoking token: {refusal}"
    assert created.api_token not in error_texts(raised.value)
    assert local_tokens()[ada.user_sub]["uid"] == created.uid
    assert [token.uid for token in server.tokens] == [created.uid]

    forget_local_token(ada.user_sub)
    with pytest.raises(ServerOperationError) as raised:
        run(kestrins.create_api_token("laptop"))
    refusal = raised.value.__context__
    assert isinstance(refusal, RemoteServerError) and refusal.status == 401
    assert str(raised.value) == f"Server error while creating token: {refusal}"
    assert local_tokens() == {ada.user_sub: None}
