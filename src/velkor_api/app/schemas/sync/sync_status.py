"""Status of the sync agent and its error log, as the application reports them."""

from __future__ import annotations

from datetime import datetime
from enum import Enum

from pydantic import BaseModel, ConfigDict


class ServiceStatus(str, Enum):
    """State of one background service."""

    NOT_INSTALLED = "not_installed"
    RUNNING = "running"
    NOT_ENABLED = "not_enabled"
    NOT_RUNNING = "not_running"


class SyncAgentStatus(str, Enum):
    """State of the agent's sync loop: every loop status of the agent's store,
    plus UNAVAILABLE when the agent's service does not run."""

    RUNNING = "running"
    PAUSED = "paused"
    STOPPED = "stopped"
    UNAVAILABLE = "unavailable"


class SyncStatusReadV1(BaseModel):
    # Built on first use rather than at import (so are the other models).
    model_config = ConfigDict(defer_build=True)

    vantel_service: ServiceStatus
    sync_api_service: ServiceStatus
    vantel_status: SyncAgentStatus
    sync_iteration_count: int
    last_update: datetime | None


class SyncStatusErrors(BaseModel):
    """One record of the agent's error log."""

    model_config = ConfigDict(from_attributes=True, defer_build=True)

    id: int
    timestamp: datetime
    message: str
    source: str | None
    viewed: bool
