"""The server's API-token endpoints."""

from __future__ import annotations

from urllib.parse import quote

from pydantic import BaseModel, ConfigDict, Field

from velkor_client import _transport
from velkor_client.exceptions import RemoteServerError
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.settings.user_settings import get_user_settings


class APITokenCreated(BaseModel):
    model_config = ConfigDict(hide_input_in_errors=True)

    uid: str
    name: str
    api_token: str = Field(repr=False)


def api_token_create(name: str) -> APITokenCreated:
    """Ask the configured server, as the logged-in user, for a new API token called ``name``.

    The token value exists only in the returned object (the server keeps a hash).
    """
    settings = get_user_settings()
    server_url = settings.require_server_url()
    answer = _transport.request_json(
        "POST", server_url, "/api/v1/tokens", payload={"name": name}, headers=settings.session_headers()
    )
    try:
        return APITokenCreated.model_validate(answer)
    except ValueError:
        # Not the validation error itself: its text would quote the answer, token included.
        raise RemoteServerError(201, "The server's answer to the token creation is incomplete.") from None


def api_token_check(token: APIKeyInfo) -> bool:
    """Ask the server that issued ``token`` whether it is valid, with the token as the credential.

    ``MalformedCredentialError`` for a value no server would take, ``RemoteServerError`` for
    a refusal (401: the server does not know it) or an answer that says neither yes nor no.
    """
    answer = _transport.request_json(
        "POST", token.server_url, "/api/v1/tokens/check", headers={"X-API-Key": token.api_token}
    )
    valid = answer.get("valid") if isinstance(answer, dict) else None
    if not isinstance(valid, bool):
        # Not a verdict on the token: an answer that says neither yes nor no is the server's fault.
        raise RemoteServerError(200, "The server's answer to the token check says neither valid nor invalid.")
    return valid


def revoke_token(token: APIKeyInfo) -> None:
    """Revoke ``token`` on the server that issued it, with the token itself as the credential.

    Only that server can tell: its 404 (it does not know the token) counts as revoked.
    """
    try:
        _transport.request_json(
            "DELETE",
            token.server_url,
            f"/api/v1/tokens/{quote(token.uid, safe='')}",
            headers={"X-API-Key": token.api_token},
        )
    except RemoteServerError as error:
        if error.status != 404:
            raise


def _local_token(uid: str) -> APIKeyInfo | None:
    # Imported here: the local database is not needed to create a token.
    from velkor_client.local.dao.api_token import dao_api_token
    from velkor_client.local.database import get_db_session_context

    with get_db_session_context() as session:
        return dao_api_token.find(uid, session)


def api_token_delete(uid: str) -> None:
    """Revoke the token ``uid`` on the server it was created on.

    A token kept locally is revoked at its own server, with its own value; only a token
    not kept here is revoked at the configured server as the logged-in user. A 404 of
    the server that was asked counts as revoked.
    """
    if not uid:
        raise ValueError("A token uid is required.")
    token = _local_token(uid)
    if token is not None:
        revoke_token(token)
        return
    settings = get_user_settings()
    server_url = settings.require_server_url()
    try:
        _transport.request_json(
            "DELETE", server_url, f"/api/v1/tokens/{quote(uid, safe='')}", headers=settings.session_headers()
        )
    except RemoteServerError as error:
        if error.status != 404:
            raise
