"""Turning the modules' results into text for a terminal, or into JSON."""

from __future__ import annotations

import json
from collections.abc import Iterable, Sequence
from datetime import datetime, timezone
from enum import Enum
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # only for annotations: --help should not wait for pydantic
    from velkor_api.app.schemas.auth.local.kestrins import APITokenCreateResponse, APITokenReadLocal
    from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
    from velkor_api.app.schemas.sync.sync_status import SyncStatusErrors, SyncStatusReadV1

# Shown for an empty value, so that table columns never collapse.
EMPTY = "-"


def _plain(value: Any) -> Any:
    # Pydantic models know how to become JSON data themselves.
    return value.model_dump(mode="json") if hasattr(value, "model_dump") else value


def to_json(value: Any) -> str:
    """JSON text of a model, a list of models or plain data."""
    data = [_plain(item) for item in value] if isinstance(value, (list, tuple)) else _plain(value)
    return json.dumps(data, indent=2, ensure_ascii=False)


def when(value: datetime | None) -> str:
    """A point in time in UTC, to the second (the store keeps UTC)."""
    if value is None:
        return EMPTY
    if value.tzinfo is not None:
        value = value.astimezone(timezone.utc)
    return value.strftime("%Y-%m-%d %H:%M:%S")


def cell(value: object) -> str:
    if value is None or value == "":
        return EMPTY
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, Enum):
        return str(value.value)
    if isinstance(value, datetime):
        return when(value)
    return str(value)


def table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    """Columns aligned on the widest cell; the last column is not padded."""
    text_rows = [[cell(value) for value in row] for row in rows]
    widths = [len(header) for header in headers]
    for row in text_rows:
        for index, text in enumerate(row):
            widths[index] = max(widths[index], len(text))

    def line(values: Sequence[str]) -> str:
        padded = [value.ljust(width) for value, width in zip(values[:-1], widths)]
        return "  ".join([*padded, values[-1]]).rstrip()

    return "\n".join([line(headers), line(["-" * width for width in widths]), *map(line, text_rows)])


def fields(pairs: Sequence[tuple[str, object]], indent: str = "") -> str:
    """Label and value on each line, the values aligned."""
    width = max(len(label) for label, _ in pairs)
    return "\n".join(f"{indent}{label.ljust(width)}  {cell(value)}" for label, value in pairs)


def indented(text: str, indent: str = "    ") -> str:
    return "\n".join(indent + line if line else line for line in text.split("\n"))


def sync_status(status: SyncStatusReadV1) -> str:
    return fields(
        [
            ("Sync agent service", status.vantel_service),
            ("Sync API service", status.sync_api_service),
            ("Sync loop", status.vantel_status),
            ("Iterations", status.sync_iteration_count),
            ("Last update (UTC)", status.last_update),
        ]
    )


def sync_errors(errors: Sequence[SyncStatusErrors]) -> str:
    if not errors:
        return "No errors."
    return table(
        ["ID", "TIME (UTC)", "VIEWED", "SOURCE", "MESSAGE"],
        [(e.id, e.timestamp, e.viewed, e.source, e.message) for e in errors],
    )


def sync_items(items: Sequence[SyncItemReadSummaryV1]) -> str:
    if not items:
        return "No sync items match."
    return table(
        ["ID", "DATA IDENTIFIER", "STATUS", "SYNCED", "PRIORITY", "ATTEMPTS", "SCOPE", "LAST UPDATE (UTC)"],
        [
            (
                item.id,
                item.dataIdentifier,
                item.status,
                item.synchronized,
                item.hasPriority,
                item.attempts,
                item.scopeIdentifier,
                item.last_update,
            )
            for item in items
        ],
    )


def sync_item(item: SyncItemReadV1) -> str:
    details = fields(
        [
            ("Data identifier", item.dataIdentifier),
            ("Sync source", item.sync_source_id),
            ("Dataset UUID", item.datasetUUID),
            ("Scope", item.scopeIdentifier),
            ("Status", item.status),
            ("Synchronized", item.synchronized),
            ("Has priority", item.hasPriority),
            ("Sync priority", f"{item.syncPriority:g}"),
            ("Attempts", item.attempts),
            ("Last update (UTC)", item.last_update),
        ],
        indent="  ",
    )
    if item.sync_record:
        record = "\n".join(
            f"  {when(entry.time)}  {entry.level:<7} {entry.message}" for entry in item.sync_record
        )
    else:
        record = "  (empty)"
    return f"Sync item {item.id}\n{details}\nSync record (UTC):\n{record}"


def local_tokens(tokens: Sequence[APITokenReadLocal]) -> str:
    if not tokens:
        return "No API tokens stored locally."
    return table(
        ["USER", "NAME", "TOKEN NAME", "UID", "SERVER"],
        [(t.user_sub, t.user_name, t.api_key_name, t.api_key_uid, t.server_url) for t in tokens],
    )


def created_token(token: APITokenCreateResponse, *, reveal: bool = True) -> str:
    value = token.api_token if reveal else token.api_token[:8] + "..."
    note = "  (shown only this once: keep it safe)" if reveal else ""
    return f"Created API token '{token.name}'\n" + fields(
        [("UID", token.uid), ("Server", token.server_url), ("Token", value + note)], indent="  "
    )


def log_records(records: Sequence[str]) -> str:
    return "\n".join(records)
