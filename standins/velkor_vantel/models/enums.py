"""Enumerations of the sync agent's store (importable without the database layer)."""

from __future__ import annotations

from enum import Enum


class SyncLoopStatus(str, Enum):
    """What the agent's sync loop is told to do."""

    RUNNING = "running"
    PAUSED = "paused"
    STOPPED = "stopped"


class SyncItemStatus(str, Enum):
    PENDING = "pending"
    SYNCED = "synced"
    ERROR = "error"


class SyncSourceStatus(str, Enum):
    ACTIVE = "active"
    DISABLED = "disabled"
