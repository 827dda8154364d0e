"""Connector for data that sits in a folder of the local file system."""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Any

from velkor_vantel.exceptions import ConnectorSyncError


class LocalFolderConnector:
    """An item is the file named by its data identifier inside the folder
    ``config_data["path"]``; it is synchronised once that file is there."""

    name = "local_folder"
    display_name = "Local folder"
    description = "Synchronises files from a folder on this computer."
    version = "1.0.0"

    def sync(self, config_data: Mapping[str, Any], data_identifier: str) -> None:
        folder = config_data.get("path")
        if not folder:
            raise ConnectorSyncError("The source's configuration names no folder ('path')")
        file_path = Path(folder) / data_identifier
        if not file_path.is_file():
            raise ConnectorSyncError(f"File not found: {file_path}")
