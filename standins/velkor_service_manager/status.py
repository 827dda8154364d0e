"""The three sides of a service's state, and the record that joins them."""

from __future__ import annotations

from dataclasses import dataclass
from enum import Enum


class InstallationStatus(str, Enum):
    INSTALLED = "installed"
    NOT_INSTALLED = "not_installed"


class EnablementStatus(str, Enum):
    ENABLED = "enabled"
    DISABLED = "disabled"


class RunningStatus(str, Enum):
    RUNNING = "running"
    STOPPED = "stopped"


@dataclass(frozen=True)
class ServiceState:
    """A snapshot of one service, taken when it was asked for."""

    installation_status: InstallationStatus
    running_status: RunningStatus
    enablement_status: EnablementStatus
