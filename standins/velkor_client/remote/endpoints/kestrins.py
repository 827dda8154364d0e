"""The server's API-token endpoints, used as the logged-in user."""

from __future__ import annotations

from urllib.parse import quote

from pydantic import BaseModel, Field

from velkor_client import _transport
from velkor_client.exceptions import RemoteServerError
from velkor_client.settings.user_settings import get_user_settings


class APITokenCreated(BaseModel):
    uid: str
    name: str
    api_token: str = Field(repr=False)


def api_token_create(name: str) -> APITokenCreated:
    """Ask the configured server for a new API token called ``name``.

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


def api_token_delete(uid: str) -> None:
    """Revoke the token ``uid`` on the configured server.

    A token the server does not know (404) is already revoked: that is success.
    """
    if not uid:
        raise ValueError("A token uid is required.")
    settings = get_user_settings()
    server_url = settings.require_server_url()
    try:
        _transport.request_json(
            "DELETE", server_url, f"/api/v1/tokens/{quote(uid, safe='')}", headers=settings.session_headers()
        )
    except RemoteServerError as error:
        if error.status != 404:
            raise
