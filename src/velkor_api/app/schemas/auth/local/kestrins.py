"""Response models of the local API-token operations."""

from __future__ import annotations

from pydantic import BaseModel, Field


class APITokenCreateResponse(BaseModel):
    uid: str
    name: str
    # Returned once, to the user who created it; kept out of repr.
    api_token: str = Field(repr=False)
    server_url: str


class APITokenReadLocal(BaseModel):
    """A locally stored token, without its value."""

    user_sub: str
    user_name: str
    api_key_name: str | None = None
    api_key_uid: str | None = None
    server_url: str | None = None


class APITokenCheckResponse(BaseModel):
    valid: bool
