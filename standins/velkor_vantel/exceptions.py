"""Errors raised by the sync agent's store and connectors."""

from __future__ import annotations


class SyncItemNotFoundError(LookupError):
    def __init__(self, sync_item_id: int) -> None:
        super().__init__(f"Sync item {sync_item_id} not found")
        self.sync_item_id = sync_item_id


class SyncSourceNotFoundError(LookupError):
    def __init__(self, sync_source_id: int) -> None:
        super().__init__(f"Sync source {sync_source_id} not found")
        self.sync_source_id = sync_source_id


class ConnectorSyncError(Exception):
    """A connector could not synchronise an item; the message says why."""
