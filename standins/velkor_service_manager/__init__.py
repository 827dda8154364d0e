"""Installs, starts, stops and reports on the suite's background services.

A service is described by a definition file under the data folder; a running
service is a detached process started by the manager and tracked by a pid file
next to its definition. The modules under ``velkor_service_manager.services``
give each known service (the sync agent, the sync API) a ready-made handle.
"""

from velkor_service_manager.exceptions import ServiceManagerError, ServiceNotInstalledError
from velkor_service_manager.manager import ServiceManager
from velkor_service_manager.service import Service
from velkor_service_manager.status import (
    EnablementStatus,
    InstallationStatus,
    RunningStatus,
    ServiceState,
)

__all__ = [
    "EnablementStatus",
    "InstallationStatus",
    "RunningStatus",
    "Service",
    "ServiceManager",
    "ServiceManagerError",
    "ServiceNotInstalledError",
    "ServiceState",
]
