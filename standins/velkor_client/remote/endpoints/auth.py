"""The server's session endpoints: logging in and out."""

from __future__ import annotations

from velkor_client import _transport
from velkor_client.exceptions import RemoteServerError
from velkor_client.local.dao.users import dao_users
from velkor_client.local.database import get_db_session_context
from velkor_client.settings.user_settings import UserSettings, get_user_settings, save_user_settings

LOGOUT_TIMEOUT = 5.0  # telling the server is a courtesy; do not keep the user waiting


def login(
    server_url: str,
    username: str,
    password: str,
    *,
    timeout: float | None = None,
) -> UserSettings:
    """Log in at ``server_url``; saves and returns the new settings.

    Also creates or updates the user's row in the local database. A wrong
    password raises ``RemoteServerError`` (401); an unreachable server a
    ``ConnectionError``.
    """
    server_url = server_url.rstrip("/")
    answer = _transport.request_json(
        "POST",
        server_url,
        "/api/v1/auth/login",
        payload={"username": username, "password": password},
        timeout=timeout,
    )
    try:
        user = answer["user"]
        session_token = answer["session_token"]
        sub = user["sub"]
    except (TypeError, KeyError):
        raise RemoteServerError(200, "The server's login answer lacks the session or the user.") from None

    with get_db_session_context() as session:
        dao_users.upsert(sub, user.get("firstname"), user.get("lastname"), session)
    settings = UserSettings(user_sub=sub, username=username, server_url=server_url, session_token=session_token)
    save_user_settings(settings)
    return settings


def logout() -> UserSettings:
    """Forget the logged-in user (the server address is kept); returns the new settings.

    The server is told to end the session when it can be reached; the local
    logout happens either way. Local users and their tokens stay in the database.
    """
    settings = get_user_settings()
    if settings.server_url and settings.session_token:
        try:
            _transport.request_json(
                "POST",
                settings.server_url,
                "/api/v1/auth/logout",
                headers={"Authorization": f"Bearer {settings.session_token}"},
                timeout=LOGOUT_TIMEOUT,
            )
        except (ConnectionError, RemoteServerError):
            pass
    settings = UserSettings(server_url=settings.server_url)
    save_user_settings(settings)
    return settings
