"""A handle on one named service with a fixed command."""

from __future__ import annotations

from collections.abc import Sequence

from velkor_service_manager.manager import DEFAULT_STOP_TIMEOUT, ServiceManager
from velkor_service_manager.status import ServiceState


class Service:
    """One service of the suite: its name, the command it runs, and the operations on it."""

    def __init__(self, name: str, command: Sequence[str], manager: ServiceManager | None = None) -> None:
        self.name = name
        self.command = list(command)
        self.manager = manager if manager is not None else ServiceManager()

    def __repr__(self) -> str:
        return f"Service({self.name!r}, {self.command!r})"

    @property
    def status(self) -> ServiceState:
        """The service's state, read afresh at every access."""
        return self.manager.status(self.name)

    def install(self, enabled: bool = True) -> None:
        self.manager.install(self.name, self.command, enabled=enabled)

    def uninstall(self) -> None:
        self.manager.uninstall(self.name)

    def enable(self) -> None:
        self.manager.enable(self.name)

    def disable(self) -> None:
        self.manager.disable(self.name)

    def start(self) -> None:
        self.manager.start(self.name)

    def stop(self, timeout: float = DEFAULT_STOP_TIMEOUT) -> None:
        self.manager.stop(self.name, timeout=timeout)
