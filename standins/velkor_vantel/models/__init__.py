"""The sync agent's data model.

The ORM classes live in ``velkor_vantel.models.tables``; they are also
reachable here, loaded on first access so that importing
``velkor_vantel.models.enums`` does not pull in SQLAlchemy.
"""

from __future__ import annotations

import importlib
from typing import Any

_TABLE_NAMES = frozenset(
    {"Base", "SyncStatus", "SyncStatusError", "SyncSource", "SyncItem", "SyncRecordEntry"}
)


def __getattr__(name: str) -> Any:
    if name in _TABLE_NAMES:
        return getattr(importlib.import_module(f"{__name__}.tables"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
