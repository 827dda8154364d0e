"""The report templates of the sync agent and of sync items, and the formatters of their fields.

The templates are ``str.format`` texts with named fields. The formatters
read attributes only, so they work on schema models and store records alike;
nothing here touches a database.

A report leaves the machine, and a sync source's configuration may hold
credentials: the item template shows the configuration with the values of keys
that look secret masked.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping
from typing import Any

SECRET_MASK = "********"
# Keys whose values are credentials: secret_access_key, password, api_token, private_key...
_SECRET_KEY = re.compile(r"secret|passw|token|key", re.IGNORECASE)


def mask_secrets(value: Any) -> Any:
    """``value`` with the values of secret-looking keys replaced by SECRET_MASK, in every
    mapping it holds (nested mappings and lists included); other values as they are."""
    if isinstance(value, Mapping):
        return {
            key: SECRET_MASK if isinstance(key, str) and _SECRET_KEY.search(key) else mask_secrets(item)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return type(value)(mask_secrets(item) for item in value)
    return value


class ReportTemplate(str):
    """A report template; its ``format`` masks the secrets of a source configuration
    (the field ``sync_source_config_data``) and gives a plain ``str``."""

    __slots__ = ()

    def format(self, /, *args: Any, **kwargs: Any) -> str:  # noqa: A003 (str's own name)
        if "sync_source_config_data" in kwargs:
            kwargs["sync_source_config_data"] = mask_secrets(kwargs["sync_source_config_data"])
        return str.format(self, *args, **kwargs)


REPORT_TEMPLATE_VANTEL = ReportTemplate("""\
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
""")

REPORT_TEMPLATE_SYNC_ITEM = ReportTemplate("""\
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
""")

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
