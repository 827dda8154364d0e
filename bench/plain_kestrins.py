"""The benchmarked operation of velkor_api.python_api.auth.local.kestrins, and the helpers it
calls, written in plain Python: the same binding table, the same lookups through the module
namespace at the moment of use, calls in the same order, the same results. Kept in step with
src/velkor_api/python_api/auth/local/kestrins.cpp."""

from typing import List

from velkor_client.local.database import get_db_session_context
from velkor_client.local.dao.api_token import dao_api_token
from velkor_client.local.model import Users
from velkor_client.remote.kestrins import (
    generate_token_name,
    store_API_token,
    test_api_token,
    TOKEN_CACHE,
)
from velkor_client.remote.endpoints.kestrins import api_token_create, api_token_delete
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.settings.user_settings import get_user_settings
from velkor_client.exceptions import APIKeyInvalidException
from sqlalchemy import select
from velkor_api.app.schemas.auth.local.kestrins import (
    APITokenCreateResponse,
    APITokenReadLocal,
    APITokenCheckResponse,
)
from velkor_api.app.exceptions.auth.local.kestrins_handler import (
    UserAlreadyHasTokenError,
    TokenNotFoundError,
)
from velkor_api.app.exceptions.auth.general_handler import NoUserLoggedInError
from velkor_api.app.exceptions.general_handler import ServerUnreachableError, ServerOperationError


def _token_holders(session):
    """The local users holding a token, as the database returns them (no order requested)."""
    where = select(Users).where
    statement = where(Users.api_token.isnot(None))
    return session.scalars(statement).all()


def _display_name(firstname, lastname):
    """"First Last", leaving out a part that is missing (None or empty)."""
    parts = []
    for part in (firstname, lastname):
        if part is None:
            continue
        part_text = str(part)
        if part_text:
            parts.append(part_text)
    return " ".join(parts)


async def list_kestrins() -> "List[APITokenReadLocal]":
    with get_db_session_context() as session:
        users = _token_holders(session)
        listing = []
        for user in users:
            token = user.api_token
            user_sub = user.username
            firstname = user.firstname
            lastname = user.lastname
            user_name = _display_name(firstname, lastname)
            api_key_name = token.get("name") if token else None
            api_key_uid = token.get("uid") if token else None
            server_url = token.get("server_url") if token else None
            listing.append(
                APITokenReadLocal(
                    user_sub=user_sub,
                    user_name=user_name,
                    api_key_name=api_key_name,
                    api_key_uid=api_key_uid,
                    server_url=server_url,
                )
            )
        return listing
