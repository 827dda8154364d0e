"""Report templates of the sync agent and of sync items, and their formatters.

The templates are plain ``str.format`` texts with named fields. The formatters
read attributes only, so they work on schema models and store records alike;
nothing here touches a database.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

REPORT_TEMPLATE_VANTEL = """\
Sync Agent Report
=================

Message:
{message}

Services
--------
Sync API service:   {sync_api_service}
Sync agent service: {vantel_service}

Sync loop
---------
Status:       {vantel_status}
Iterations:   {sync_iteration_count}
Last update:  {last_update}

Recent errors
-------------
{errors}
"""

REPORT_TEMPLATE_SYNC_ITEM = """\
Sync Item Report
================

Message:
{message}

Sync item
---------
ID:               {sync_item_id}
Data identifier:  {data_identifier}
Dataset UUID:     {dataset_uuid}
Sync priority:    {sync_priority}
Has priority:     {has_priority}
Attempts:         {attempts}
Status:           {status}
Last update:      {last_update}

Sync source
-----------
Name:           {sync_source_name}
Connector:      {sync_source_connector}
Status:         {sync_source_status}
Owner:          {sync_source_owner}
Default scope:  {sync_source_default_scope}
Configuration:  {sync_source_config_data}

Connector
---------
{connector_info}

Sync record
-----------
{logs}
"""

NO_ERRORS_TEXT = "No errors recorded."
NO_CONNECTOR_TEXT = "No connector information available."
NO_SYNC_RECORDS_TEXT = "No sync records."


def _format_time(value: Any) -> str:
    if value is None:
        return "N/A"
    isoformat = getattr(value, "isoformat", None)
    return isoformat() if callable(isoformat) else str(value)


def format_sync_source_errors(errors: Iterable[Any]) -> str:
    """One line per error record: time, viewed flag, message (and its source when known)."""
    lines = []
    for error in errors:
        flag = "viewed" if error.viewed else "new"
        source = getattr(error, "source", None)
        origin = f" ({source})" if source else ""
        lines.append(f"[{_format_time(error.timestamp)}] [{flag}]{origin} {error.message}")
    return "\n".join(lines) if lines else NO_ERRORS_TEXT


def format_connector_info(connector: Any) -> str:
    """The connector's description, or a line saying there is none."""
    if connector is None:
        return NO_CONNECTOR_TEXT
    return "\n".join(
        [
            f"Name:          {connector.name}",
            f"Display name:  {connector.display_name}",
            f"Version:       {connector.version}",
            f"Description:   {connector.description}",
        ]
    )


def format_sync_record_logs(records: Iterable[Any]) -> str:
    """One line per entry of an item's sync log: time, level, message."""
    lines = [
        f"[{_format_time(record.time)}] {record.level}: {record.message}" for record in records
    ]
    return "\n".join(lines) if lines else NO_SYNC_RECORDS_TEXT
