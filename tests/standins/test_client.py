"""The client library against real SQLite and the loopback remote server."""

import json
import re
import socket
import sqlite3
import stat
from contextlib import closing

import pytest
from sqlalchemy import select

from velkor_api.app.schemas.auth.local.kestrins import APITokenCreateResponse
from velkor_client.exceptions import (
    APIKeyInvalidException,
    NoServerConfiguredError,
    NotLoggedInError,
    RemoteServerError,
    TokenNotStoredError,
)
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.database import dispose_engines, get_database_path, get_db_session_context, open_session_count
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.local.models.tables import Users
from velkor_client.remote import kestrins as remote_kestrins
from velkor_client.remote.endpoints.auth import login, logout
from velkor_client.remote.endpoints.bug_report import BugReportCreateV3, report_bug
from velkor_client.remote.endpoints.kestrins import api_token_create, api_token_delete
from velkor_client.settings import user_settings
from velkor_client.settings.user_settings import UserSettings, get_user_settings, save_user_settings
from velkor_server import DEFAULT_DEMO_USER


@pytest.fixture(autouse=True)
def _fresh_client_state():
    remote_kestrins.TOKEN_CACHE.clear()
    yield
    remote_kestrins.TOKEN_CACHE.clear()
    dispose_engines()


@pytest.fixture
def logged_in(remote_server):
    """Settings of the demo user, logged in at the test's server."""
    return login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)


@pytest.fixture
def closed_url():
    """The URL of a loopback port nobody listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def mode_of(path):
    return stat.S_IMODE(path.stat().st_mode)


def exception_texts(error):
    """str and repr of an error and of everything it was raised from or during."""
    texts = []
    while error is not None:
        texts += [str(error), repr(error)]
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


def create_and_store_token(settings, name="laptop"):
    created = api_token_create(name=name)
    info = APIKeyInfo(uid=created.uid, name=created.name, api_token=created.api_token, server_url=settings.server_url)
    remote_kestrins.store_API_token(info)
    return info


# --- settings and login ---


def test_missing_settings_file_reads_as_nobody_logged_in():
    settings = get_user_settings()
    assert settings.user_sub is None and settings.server_url is None and settings.session_token is None


def test_login_saves_private_settings_and_the_local_user(remote_server):
    sub = remote_server.add_user("ada", "pw", "Ada", "Lovelace")
    settings = login(remote_server.url + "/", "ada", "pw")

    assert (settings.user_sub, settings.username, settings.server_url) == (sub, "ada", remote_server.url)
    assert settings.session_token
    assert get_user_settings() == settings
    settings_file = user_settings.get_settings_path()
    assert mode_of(settings_file) == 0o600
    assert json.loads(settings_file.read_text())["session_token"] == settings.session_token
    with get_db_session_context() as session:
        user = session.scalars(select(Users)).one()
        assert (user.username, user.firstname, user.lastname, user.api_token) == (sub, "Ada", "Lovelace", None)


def test_login_again_updates_the_user_and_keeps_the_token(remote_server, logged_in):
    info = create_and_store_token(logged_in)
    remote_server.add_user(DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password, "Renamed", None)
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    with get_db_session_context() as session:
        user = session.scalars(select(Users)).one()
        assert (user.firstname, user.lastname) == ("Renamed", None)
        assert dao_api_token.read(logged_in.user_sub, session) == info


def test_wrong_password_is_refused_with_the_server_reason(remote_server):
    with pytest.raises(RemoteServerError) as caught:
        login(remote_server.url, DEFAULT_DEMO_USER.username, "not-the-password")
    assert caught.value.status == 401
    assert "Invalid username or password." in str(caught.value)
    assert "not-the-password" not in exception_texts(caught.value)
    assert get_user_settings().user_sub is None


def test_logout_forgets_the_user_but_keeps_the_server(remote_server, logged_in):
    settings = logout()
    assert (settings.user_sub, settings.session_token, settings.server_url) == (None, None, remote_server.url)
    assert get_user_settings() == settings
    assert mode_of(user_settings.get_settings_path()) == 0o600
    # The server ended the session too.
    assert ("POST", "/api/v1/auth/logout", 204) in [(r.method, r.path, r.status) for r in remote_server.requests]
    with pytest.raises(NotLoggedInError):
        api_token_create(name="after logout")


def test_logout_works_when_the_server_is_gone(closed_url):
    save_user_settings(UserSettings(user_sub="u", server_url=closed_url, session_token="s"))
    assert logout().user_sub is None


# --- bug reports ---


def test_bug_report_is_delivered(remote_server, logged_in):
    report_bug(BugReportCreateV3(subject="Sync Agent BUG REPORT", description="line 1\nline 2"))
    (received,) = remote_server.bug_reports
    assert (received.subject, received.description) == ("Sync Agent BUG REPORT", "line 1\nline 2")
    assert received.reported_by == logged_in.user_sub


def test_bug_report_without_login_is_refused_before_sending(remote_server):
    save_user_settings(UserSettings(server_url=remote_server.url))
    with pytest.raises(NotLoggedInError):
        report_bug(BugReportCreateV3(subject="s", description="d"))
    assert remote_server.requests == []


def test_bug_report_without_a_server_is_a_clear_error():
    with pytest.raises(NoServerConfiguredError, match="No server URL configured"):
        report_bug(BugReportCreateV3(subject="s", description="d"))


# --- transport failures ---


def _call_report_bug():
    report_bug(BugReportCreateV3(subject="s", description="d"))


def _call_token_create():
    api_token_create(name="n")


def _call_token_delete():
    api_token_delete("some-uid")


def _call_token_check():
    settings = get_user_settings()
    remote_kestrins.test_api_token(
        settings.user_sub, APIKeyInfo(uid="u", name="n", api_token="vkt_x", server_url=settings.server_url)
    )


@pytest.mark.parametrize("operation", [_call_report_bug, _call_token_create, _call_token_delete, _call_token_check])
def test_unreachable_server_raises_a_connection_error(closed_url, operation):
    save_user_settings(UserSettings(user_sub="sub", server_url=closed_url, session_token="session"))
    with pytest.raises(ConnectionError) as caught:
        operation()
    assert closed_url in str(caught.value)
    assert isinstance(caught.value.__cause__, OSError)


@pytest.mark.parametrize("operation", [_call_token_create, _call_token_delete])
def test_stale_session_is_refused_with_the_server_reason(remote_server, operation):
    save_user_settings(UserSettings(user_sub="sub", server_url=remote_server.url, session_token="expired"))
    with pytest.raises(RemoteServerError) as caught:
        operation()
    assert caught.value.status == 401
    assert caught.value.detail == "Not authenticated."
    assert "Not authenticated." in str(caught.value)


# --- tokens ---


def test_token_create_store_check_and_revoke(remote_server, logged_in):
    user = logged_in.user_sub
    created = api_token_create(name="laptop")
    assert created.name == "laptop" and created.uid and created.api_token
    (stored_on_server,) = remote_server.tokens
    assert stored_on_server.uid == created.uid
    assert created.api_token not in repr(vars(remote_server.state))

    info = APIKeyInfo(uid=created.uid, name=created.name, api_token=created.api_token, server_url=logged_in.server_url)
    remote_kestrins.store_API_token(info)
    assert remote_kestrins.TOKEN_CACHE[user] == info
    with get_db_session_context() as session:
        assert dao_api_token.read(user, session) == info
        holders = session.scalars(select(Users).where(Users.api_token.isnot(None))).all()
        assert [holder.username for holder in holders] == [user]
        assert holders[0].api_token == info.model_dump()

    assert remote_kestrins.test_api_token(user, info) is True

    api_token_delete(created.uid)
    assert remote_server.tokens == []
    with pytest.raises(APIKeyInvalidException):
        remote_kestrins.test_api_token(user, info)
    assert user not in remote_kestrins.TOKEN_CACHE
    # The server no longer knows it: revoking again still counts as revoked.
    api_token_delete(created.uid)


def test_token_revoked_on_the_server_fails_the_check(remote_server, logged_in):
    info = create_and_store_token(logged_in)
    remote_server.revoke_token(info.uid)
    with pytest.raises(APIKeyInvalidException):
        remote_kestrins.test_api_token(logged_in.user_sub, info)


def test_token_check_reports_other_refusals_as_server_errors(remote_server, logged_in):
    # A check sent to a path the server does not serve is refused, not "invalid".
    info = create_and_store_token(logged_in)
    wrong = info.model_copy(update={"server_url": remote_server.url + "/elsewhere"})
    with pytest.raises(RemoteServerError) as caught:
        remote_kestrins.test_api_token(logged_in.user_sub, wrong)
    assert caught.value.status == 404


def test_token_endpoints_need_a_login_and_a_server(remote_server):
    with pytest.raises(NoServerConfiguredError):
        api_token_create(name="n")
    save_user_settings(UserSettings(server_url=remote_server.url))
    for operation in (_call_token_create, _call_token_delete):
        with pytest.raises(NotLoggedInError):
            operation()
    # Not kept, so revoked again (here the server URL is unusable, and the error says so).
    with pytest.raises(TokenNotStoredError, match="NotLoggedInError.*revoking it on s failed too"):
        remote_kestrins.store_API_token(APIKeyInfo(uid="u", name="n", api_token="t", server_url="s"))
    assert remote_server.requests == []


@pytest.mark.parametrize("server_state", ["revoked", "unreachable"])
def test_token_value_never_appears_in_error_texts(remote_server, logged_in, closed_url, server_state):
    info = create_and_store_token(logged_in)
    if server_state == "revoked":
        api_token_delete(info.uid)
    else:
        info = info.model_copy(update={"server_url": closed_url})
    with pytest.raises(Exception) as caught:
        remote_kestrins.test_api_token(logged_in.user_sub, info)
    assert info.api_token not in exception_texts(caught.value)


def test_token_models_keep_the_value_out_of_repr():
    response = APITokenCreateResponse(uid="u", name="n", api_token="vkt_secret-value", server_url="http://s")
    info = APIKeyInfo(uid="u", name="n", api_token="vkt_secret-value", server_url="http://s")
    settings = UserSettings(user_sub="u", session_token="session-secret")
    for model in (response, info):
        assert "vkt_secret-value" not in repr(model) and "vkt_secret-value" not in str(model)
    assert "session-secret" not in repr(settings)


def test_generated_token_names_tell_where_they_come_from():
    names = {remote_kestrins.generate_token_name() for _ in range(3)}
    for name in names:
        assert re.fullmatch(r"[^@]+@[^ ]+ \([^)]+\) - [0-9a-f]{4}", name), name


# --- local database ---


def test_database_file_is_private_and_follows_the_home_folder(velkor_home, tmp_path, monkeypatch):
    with get_db_session_context() as session:
        session.add(Users(username="first-home"))
    first = get_database_path()
    assert first.is_relative_to(velkor_home) and mode_of(first) == 0o600

    monkeypatch.setenv("VELKOR_HOME", str(tmp_path / "other-home"))
    with get_db_session_context() as session:
        assert session.scalars(select(Users)).all() == []
    second = get_database_path()
    assert second != first and mode_of(second) == 0o600


def test_session_commits_on_success_and_rolls_back_on_error_and_is_counted_while_open():
    with get_db_session_context() as session:
        session.add(Users(username="kept"))
        assert open_session_count() == 1
    with pytest.raises(LookupError):
        with get_db_session_context() as session:
            session.add(Users(username="dropped"))
            session.flush()
            raise LookupError("boom")
    assert open_session_count() == 0
    with get_db_session_context() as session:
        assert [u.username for u in session.scalars(select(Users))] == ["kept"]


@pytest.mark.parametrize("change", ["deleted", "replaced"])
def test_a_deleted_or_replaced_database_file_gets_a_fresh_engine(change, tmp_path):
    with get_db_session_context() as session:
        session.add(Users(username="before"))
    path = get_database_path()
    if change == "deleted":
        path.unlink()
    else:
        other = tmp_path / "other.db"
        with closing(sqlite3.connect(other)) as raw:
            raw.executescript(
                "CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR UNIQUE NOT NULL, "
                "firstname VARCHAR, lastname VARCHAR, api_token JSON); INSERT INTO users (username) VALUES ('Old');"
            )
        other.chmod(0o600)
        other.replace(path)
    with get_db_session_context() as session:
        session.add(Users(username="after"))
    with closing(sqlite3.connect(path)) as raw:
        names = [name for (name,) in raw.execute("SELECT username FROM users ORDER BY id")]
    assert names == (["Old", "after"] if change == "replaced" else ["after"])


def test_dao_reads_writes_and_deletes_one_token_per_user():
    info = APIKeyInfo(uid="uid-1", name="n", api_token="vkt_v", server_url="http://s")
    with get_db_session_context() as session:
        assert dao_api_token.read("ada", session) is None
        assert dao_api_token.delete("ada", session) is False
        dao_api_token.write("ada", info, session)
        session.add(Users(username="bob"))
    with get_db_session_context() as session:
        assert dao_api_token.read("ada", session) == info
        assert dao_api_token.read("bob", session) is None
        assert dao_api_token.delete("ada", session) is True
    with get_db_session_context() as session:
        assert dao_api_token.read("ada", session) is None
        assert session.scalars(select(Users).where(Users.api_token.isnot(None))).all() == []
        assert dao_api_token.delete("ada", session) is False
    # No token is SQL NULL, not the JSON text "null".
    with sqlite3.connect(get_database_path()) as raw:
        assert raw.execute("SELECT username, api_token IS NULL FROM users ORDER BY username").fetchall() == [
            ("ada", 1),
            ("bob", 1),
        ]
