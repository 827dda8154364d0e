"""The local record of a user's API token."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field


class APIKeyInfo(BaseModel):
    # A validation error quotes no input: the input is the token record.
    model_config = ConfigDict(hide_input_in_errors=True)

    uid: str  # the token's id on the server
    name: str
    api_token: str = Field(repr=False)  # the secret value: kept out of repr and error texts
    server_url: str  # the server that issued it
