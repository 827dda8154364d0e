"""Description of a sync connector."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class ConnectorRead(BaseModel):
    model_config = ConfigDict(from_attributes=True, defer_build=True)

    name: str
    display_name: str
    description: str
    version: str
