"""The local record of a user's API token."""

from __future__ import annotations

from pydantic import BaseModel, Field


class APIKeyInfo(BaseModel):
    uid: str  # the token's id on the server
    name: str
    api_token: str = Field(repr=False)  # the secret value: kept out of repr and error texts
    server_url: str  # the server that issued it
