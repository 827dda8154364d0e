"""The logged-in user's API tokens as this process knows them: how a new one is named, the
cache of tokens known to be usable, keeping a new one, and checking one with its server.

The calls to the server itself are its token endpoints (``remote.endpoints.kestrins``).
"""

from __future__ import annotations

import getpass
import platform
import secrets
import socket

from velkor_client.exceptions import (
    APIKeyInvalidException,
    MalformedCredentialError,
    NotLoggedInError,
    RemoteServerError,
    TokenNotStoredError,
)
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.database import get_db_session_context
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.remote.endpoints import kestrins as endpoints
from velkor_client.settings.user_settings import get_user_settings

# Tokens known to be usable in this process, by user_sub.
TOKEN_CACHE: dict[str, APIKeyInfo] = {}


def generate_token_name() -> str:
    """A name that tells where the token is used, e.g. "ada@laptop (Linux) - 3f9a"."""
    try:
        user = getpass.getuser()
    except Exception:  # no login name in this environment (e.g. a container without one)
        user = "user"
    host = socket.gethostname() or "localhost"
    system = platform.system() or "Unknown OS"
    return f"{user}@{host} ({system}) - {secrets.token_hex(2)}"


def store_API_token(info: APIKeyInfo) -> None:
    """Keep ``info`` as the logged-in user's token, in the local database and in ``TOKEN_CACHE``.

    A token that cannot be kept is revoked on its server again, so that no live token is
    left without a local record; ``TokenNotStoredError`` then says whether that worked.
    """
    try:
        user_sub = get_user_settings().user_sub
        if not user_sub:
            raise NotLoggedInError("No user is logged in; cannot store the API token.")
        with get_db_session_context() as session:
            dao_api_token.write(user_sub, info, session)
    except Exception as error:
        raise _not_stored(info, error) from error
    TOKEN_CACHE[user_sub] = info


def _not_stored(info: APIKeyInfo, error: Exception) -> TokenNotStoredError:
    # The first line only: the statement a database error goes on with says nothing to the user.
    reason = f"{type(error).__name__}: {str(error).partition(chr(10))[0]}"
    try:
        endpoints.revoke_token(info)
    except Exception as revoke_error:
        return TokenNotStoredError(
            f"The new API token {info.uid} could not be saved locally ({reason}), and revoking it on "
            f"{info.server_url} failed too ({type(revoke_error).__name__}: {revoke_error}); it is still "
            "valid there: revoke it on the server."
        )
    return TokenNotStoredError(
        f"The new API token could not be saved locally ({reason}); it was revoked on {info.server_url} again."
    )


def test_api_token(user: str, token: APIKeyInfo) -> bool:
    """Ask ``token.server_url`` whether ``token`` is valid; True when it is.

    Raises ``APIKeyInvalidException`` when the server rejects it (it is then
    dropped from ``TOKEN_CACHE``), a ``ConnectionError`` when the server cannot
    be reached and ``RemoteServerError`` for any other refusal or an answer that
    is neither a yes nor a no.
    """
    try:
        valid = endpoints.api_token_check(token)
    except MalformedCredentialError:
        # No server would take it: a value with control characters was never a token.
        TOKEN_CACHE.pop(user, None)
        raise APIKeyInvalidException("The stored API token is malformed (it holds control characters).") from None
    except RemoteServerError as error:
        if error.status == 401:
            TOKEN_CACHE.pop(user, None)
            raise APIKeyInvalidException() from None
        raise
    if not valid:
        TOKEN_CACHE.pop(user, None)
        raise APIKeyInvalidException()
    TOKEN_CACHE[user] = token
    return True


# Named like a test, but it is not one: keep test collectors away when it is imported by name.
test_api_token.__test__ = False  # type: ignore[attr-defined]
