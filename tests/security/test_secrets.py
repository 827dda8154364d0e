"""Findings 2, 3 and 4: the API token and the session token never show in an error, a token
that could not be kept locally does not stay live on the server, and a token is revoked and
checked where it was created."""

from __future__ import annotations

import asyncio
import sqlite3

import pytest
from pydantic import ValidationError
from sqlalchemy import select

from security_support import everything_shown
from velkor_api.app.exceptions.general_handler import ServerOperationError
from velkor_api.app.schemas.auth.local.kestrins import APITokenCheckResponse
from velkor_client.exceptions import MalformedCredentialError, TokenNotStoredError
from velkor_client.local import database
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.database import dispose_engines, get_database_path, get_db_session_context
from velkor_client.local.models.tables import Users
from velkor_client.remote.endpoints.auth import login
from velkor_client.remote.endpoints.bug_report import BugReportCreateV3, report_bug
from velkor_client.remote.kestrins import TOKEN_CACHE
from velkor_client.settings.user_settings import get_settings_path, get_user_settings, save_user_settings
from velkor_server import DEFAULT_DEMO_USER, RemoteServer

# A value kept verbatim from a server's answer, with a line break in it.
BROKEN_TOKEN = "vkt_0123456789abcdefghij\r\nX-Injected: yes"


@pytest.fixture
def kestrins():
    from velkor_api.python_api.auth.local import kestrins

    TOKEN_CACHE.clear()
    yield kestrins
    TOKEN_CACHE.clear()
    dispose_engines()


@pytest.fixture
def logged_in(remote_server):
    return login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)


def set_local_token_value(user_sub, value):
    with get_db_session_context() as session:
        user = session.scalars(select(Users).where(Users.username == user_sub)).one()
        user.api_token = {**user.api_token, "api_token": value}


def test_a_token_that_cannot_be_saved_is_revoked_and_never_shown(kestrins, logged_in, remote_server, monkeypatch):
    # Another process locks the local database, for longer than the client waits, right after
    # the server has issued the token.
    monkeypatch.setattr(database, "_BUSY_TIMEOUT_SECONDS", 0.1)
    dispose_engines()
    holder = sqlite3.connect(get_database_path())
    issued = []
    create = kestrins.api_token_create

    def create_then_lock(**kwargs):
        issued.append(create(**kwargs))
        holder.execute("BEGIN EXCLUSIVE")
        return issued[-1]

    monkeypatch.setattr(kestrins, "api_token_create", create_then_lock)
    try:
        with pytest.raises(TokenNotStoredError) as failed:
            asyncio.run(kestrins.create_api_token("laptop"))
    finally:
        holder.rollback()
        holder.close()

    [created] = issued
    assert str(failed.value).startswith("The new API token could not be saved locally (OperationalError: ")
    assert str(failed.value).endswith(f"it was revoked on {remote_server.url} again.")
    assert remote_server.tokens == []  # not left live without a local record
    assert created.api_token not in everything_shown(failed.value)
    assert "[parameters" not in everything_shown(failed.value)


def test_a_token_whose_revoke_fails_too_is_named_for_the_user_to_revoke(kestrins, logged_in, remote_server, monkeypatch):
    from velkor_client.local.dao import api_token as dao_module

    def cannot_write(*args):
        raise OSError("disk full")

    monkeypatch.setattr(dao_module.APITokenDAO, "write", cannot_write)
    monkeypatch.setattr(
        "velkor_client.remote.endpoints.kestrins.revoke_token",
        lambda token: (_ for _ in ()).throw(ConnectionError("refused")),
    )
    with pytest.raises(TokenNotStoredError) as failed:
        asyncio.run(kestrins.create_api_token("laptop"))
    [left] = remote_server.tokens
    assert f"The new API token {left.uid} could not be saved locally (OSError: disk full)" in str(failed.value)
    assert "it is still valid there: revoke it on the server." in str(failed.value)


def test_a_broken_session_token_is_never_sent_nor_shown(logged_in, remote_server):
    save_user_settings(logged_in.model_copy(update={"session_token": BROKEN_TOKEN}))
    with pytest.raises(MalformedCredentialError) as refused:
        report_bug(BugReportCreateV3(subject="s", description="d"))
    assert "log in again" in str(refused.value)
    assert BROKEN_TOKEN[:16] not in everything_shown(refused.value)
    assert remote_server.requests[-1].path == "/api/v1/auth/login"  # nothing more was sent


def test_a_broken_api_token_is_invalid_and_never_shown(kestrins, logged_in, remote_server):
    created = asyncio.run(kestrins.create_api_token("laptop"))
    set_local_token_value(logged_in.user_sub, BROKEN_TOKEN)

    assert asyncio.run(kestrins.check_api_token(created.uid)) == APITokenCheckResponse(valid=False)
    with pytest.raises(ServerOperationError) as refused:
        asyncio.run(kestrins.delete_api_token(created.uid))
    assert str(refused.value).startswith("Server error while revoking token: The X-API-Key header to send holds control")
    assert BROKEN_TOKEN[:16] not in everything_shown(refused.value)


def test_a_cut_short_settings_file_shows_no_part_of_the_session(logged_in):
    text = get_settings_path().read_text()
    get_settings_path().write_text(text[: text.index(logged_in.session_token) + len(logged_in.session_token)])
    with pytest.raises(ValueError, match="is damaged; log in again") as damaged:
        get_user_settings()
    assert logged_in.session_token[-12:] not in everything_shown(damaged.value)


def test_a_token_record_missing_a_field_shows_no_part_of_the_token(kestrins, logged_in):
    secret = "vkt_" + "s3cr3t" * 8
    with get_db_session_context() as session:
        user = session.scalars(select(Users).where(Users.username == logged_in.user_sub)).one()
        user.api_token = {"uid": "u-1", "api_token": secret}  # no name, no server
    with pytest.raises(ValidationError) as invalid:
        with get_db_session_context() as session:
            dao_api_token.read(logged_in.user_sub, session)
    assert secret[-12:] not in everything_shown(invalid.value)


@pytest.fixture
def second_server():
    server = RemoteServer().start()
    try:
        yield server
    finally:
        server.stop()


def test_a_token_is_revoked_and_checked_at_the_server_that_issued_it(kestrins, remote_server, second_server):
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    created = asyncio.run(kestrins.create_api_token("made on A"))
    login(second_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)

    assert asyncio.run(kestrins.check_api_token(created.uid)) == APITokenCheckResponse(valid=True)
    asyncio.run(kestrins.delete_api_token(created.uid))
    assert remote_server.tokens == []  # A revoked it
    assert [r.path for r in second_server.requests] == ["/api/v1/auth/login"]  # B was never asked
    # B's 404 cannot count as revoked any more: A, which knows the token, answers.
