"""Errors raised by the service manager."""


class ServiceManagerError(Exception):
    """A service operation could not be carried out."""


class ServiceNotInstalledError(ServiceManagerError):
    """The named service has no definition, so it cannot be started or changed."""

    def __init__(self, name: str) -> None:
        super().__init__(f"Service '{name}' is not installed")
        self.name = name
