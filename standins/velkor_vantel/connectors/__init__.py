"""Registry of the connectors that the agent syncs items through."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Protocol

from velkor_vantel.connectors.local_folder import LocalFolderConnector


class Connector(Protocol):
    name: str
    display_name: str
    description: str
    version: str

    def sync(self, config_data: Mapping[str, Any], data_identifier: str) -> None:
        """Synchronises one item; raises ConnectorSyncError saying why it could not."""


_CONNECTORS: dict[str, Connector] = {
    connector.name: connector for connector in (LocalFolderConnector(),)
}


def get_sync_connectors() -> dict[str, dict[str, str]]:
    """Every known connector's description, by connector name (a fresh copy each call)."""
    return {
        name: {
            "name": connector.name,
            "display_name": connector.display_name,
            "description": connector.description,
            "version": connector.version,
        }
        for name, connector in _CONNECTORS.items()
    }


def get_connector(name: str) -> Connector | None:
    return _CONNECTORS.get(name)
