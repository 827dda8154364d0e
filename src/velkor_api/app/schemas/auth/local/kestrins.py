"""Response models of the local API-token operations."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field


class APITokenCreateResponse(BaseModel):
    # A validation error quotes no input: the input holds the token.
    model_config = ConfigDict(defer_build=True, hide_input_in_errors=True)

    uid: str
    name: str
    # Returned once, to the user who created it; kept out of repr.
    api_token: str = Field(repr=False)
    server_url: str


class APITokenReadLocal(BaseModel):
    """A locally stored token, without its value."""

    model_config = ConfigDict(defer_build=True)

    user_sub: str
    user_name: str
    api_key_name: str | None = None
    api_key_uid: str | None = None
    server_url: str | None = None


class APITokenCheckResponse(BaseModel):
    model_config = ConfigDict(defer_build=True)

    valid: bool
