"""Turning the modules' results into text for a terminal, or into JSON."""

from __future__ import annotations

import json
import os
import re
import sys
from collections.abc import Iterable, Sequence
from datetime import datetime, timezone
from enum import Enum

TYPE_CHECKING = False  # as in __init__: typing is not worth importing at run time

if TYPE_CHECKING:  # only for annotations: --help should not wait for pydantic
    from typing import Any

    from velkor_api.app.schemas.auth.local.kestrins import APITokenCreateResponse, APITokenReadLocal
    from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
    from velkor_api.app.schemas.sync.sync_status import SyncStatusErrors, SyncStatusReadV1
    from velkor_vantel.crud.local_sources import LocalSource

# Shown for an empty value, so that table columns never collapse.
EMPTY = "-"
# Marks a cell shortened to fit the terminal; --json always has the whole text.
ELLIPSIS = "\u2026"
# No column is shortened below this (or its header), however narrow the terminal.
MIN_COLUMN_WIDTH = 6
# The sync priority a prioritised item gets: the largest float.
HIGHEST_PRIORITY = sys.float_info.max

# Characters a terminal acts on instead of showing: C0 and C1 controls (escape sequences
# start with ESC or CSI), DEL, and the invisible Unicode marks that reorder or hide text.
_BEYOND_ASCII_CONTROLS = "\x7f-\x9f\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff"
_CONTROL = re.compile(f"[\x00-\x1f{_BEYOND_ASCII_CONTROLS}]")
_CONTROL_BUT_LINES = re.compile(f"[\x00-\x08\x0b-\x1f{_BEYOND_ASCII_CONTROLS}]")
# What json.dumps leaves as it is (it escapes the C0 controls itself).
_CONTROL_LEFT_BY_JSON = re.compile(f"[{_BEYOND_ASCII_CONTROLS}]")
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    character = match.group()
    named = _NAMED_ESCAPES.get(character)
    if named is not None:
        return named
    code = ord(character)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def terminal_safe(text: str, *, keep_lines: bool = False) -> str:
    """``text`` with the characters a terminal would act on written as escapes (``\\x1b``,
    ``\\r``, ``\\u202e``), so that data (a name, an identifier, a log line) cannot move the
    cursor, recolour or rewrite the screen. ``keep_lines`` leaves line feeds and tabs as they
    are, for text laid out in lines. Text already made safe comes back unchanged."""
    return (_CONTROL_BUT_LINES if keep_lines else _CONTROL).sub(_escape, text)


def _json_escape(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def _plain(value: Any) -> Any:
    # Pydantic models know how to become JSON data themselves; by their serialization
    # aliases, so that every key is snake_case whatever the attribute is called.
    if hasattr(value, "model_dump"):
        return value.model_dump(mode="json", by_alias=True)
    return value


def as_data(value: Any) -> dict[str, Any]:
    """A dataclass of the tool's own as JSON data."""
    import dataclasses

    return dataclasses.asdict(value)


def to_json(value: Any) -> str:
    """JSON text of a model, a list of models or plain data."""
    data = [_plain(item) for item in value] if isinstance(value, (list, tuple)) else _plain(value)
    # JSON escapes C0 controls itself; the rest of what a terminal acts on is escaped the JSON
    # way too, which keeps every value exact for whoever parses it.
    return _CONTROL_LEFT_BY_JSON.sub(_json_escape, json.dumps(data, indent=2, ensure_ascii=False))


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
        # "not_installed" reads as "not installed"; --json keeps the value itself.
        return str(value.value).replace("_", " ")
    if isinstance(value, datetime):
        return when(value)
    return terminal_safe(str(value))


def terminal_width() -> int | None:
    """Columns to fit tables into: the terminal's, or $COLUMNS; None when the output
    is neither (a pipe or a file gets whole lines)."""
    if os.environ.get("COLUMNS", "").isdigit() or sys.stdout.isatty():
        import shutil  # here: most output never meets a terminal's width

        return shutil.get_terminal_size().columns
    return None


def fit_widths(
    widths: Sequence[int], minimums: Sequence[int], available: int, elastic: Sequence[int] | None = None
) -> list[int]:
    """Column widths that fit ``available`` characters (two spaces between columns).

    The ``elastic`` columns (free text) give way first, then all of them; the widest
    column first each time, and none below its minimum.
    """
    fitted = list(widths)
    excess = sum(fitted) + 2 * (len(fitted) - 1) - available
    for group in ([*elastic], range(len(fitted))) if elastic else (range(len(fitted)),):
        excess = _shrink(fitted, minimums, group, excess)
    return fitted


def _shrink(fitted: list[int], minimums: Sequence[int], columns: Iterable[int], excess: int) -> int:
    columns = list(columns)
    while excess > 0:
        shrinkable = [i for i in columns if fitted[i] > minimums[i]]
        if not shrinkable:
            break
        widest = max(shrinkable, key=lambda i: fitted[i])
        others = [fitted[i] for i in shrinkable if i != widest]
        # Down to the next widest column at most, so that wide columns share the cut.
        floor = max([minimums[widest], *others]) if others else minimums[widest]
        cut = min(excess, max(fitted[widest] - floor, 1))
        fitted[widest] -= cut
        excess -= cut
    return excess


def shorten(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(width - 1, 0)] + ELLIPSIS


def table(
    headers: Sequence[str],
    rows: Iterable[Sequence[object]],
    width: int | None = None,
    elastic: Sequence[str] = (),
) -> str:
    """Columns aligned on the widest cell; the last column is not padded.

    Given a width (by default the terminal's), columns are shortened with an
    ellipsis until the lines fit: the ``elastic`` ones (by header) first.
    """
    text_rows = [[cell(value) for value in row] for row in rows]
    widths = [len(header) for header in headers]
    for row in text_rows:
        for index, text in enumerate(row):
            widths[index] = max(widths[index], len(text))
    available = terminal_width() if width is None else width
    if available is not None:
        minimums = [min(max(len(header), MIN_COLUMN_WIDTH), w) for header, w in zip(headers, widths)]
        widths = fit_widths(widths, minimums, available, [headers.index(header) for header in elastic])
        text_rows = [[shorten(text, w) for text, w in zip(row, widths)] for row in text_rows]

    def line(values: Sequence[str]) -> str:
        padded = [value.ljust(width) for value, width in zip(values[:-1], widths)]
        return "  ".join([*padded, values[-1]]).rstrip()

    return "\n".join([line(headers), line(["-" * width for width in widths]), *map(line, text_rows)])


def more_hint(noun: str, count: int, limit: int, option: str) -> str:
    """The line under a full page: how many rows follow (beyond ``limit`` only that there
    are many), and how to see them."""
    if count > limit:
        return f"Over {limit:,} more {noun}s: add {option} to see the next ones."
    if count == 1:
        return f"1 more {noun}: add {option} to see it."
    return f"{count:,} more {noun}s: add {option} to see them."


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
        elastic=["MESSAGE", "SOURCE"],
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
        elastic=["DATA IDENTIFIER", "SCOPE"],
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
            ("Sync priority", "highest" if item.syncPriority == HIGHEST_PRIORITY else f"{item.syncPriority:g}"),
            ("Attempts", item.attempts),
            ("Last update (UTC)", item.last_update),
        ],
        indent="  ",
    )
    if item.sync_record:
        record = "\n".join(
            f"  {when(entry.time)}  {cell(entry.level):<7} {cell(entry.message)}" for entry in item.sync_record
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
        elastic=["NAME", "TOKEN NAME", "SERVER", "USER"],
    )


def hidden(secret: str) -> str:
    """Enough of a token to tell it apart, not enough to use it."""
    return secret[:8] + "..."


def created_token(token: APITokenCreateResponse, *, reveal: bool = True) -> str:
    value = token.api_token if reveal else hidden(token.api_token)
    note = "  (shown only this once: keep it safe)" if reveal else ""
    return f"Created API token '{terminal_safe(token.name)}'\n" + fields(
        [("UID", token.uid), ("Server", token.server_url), ("Token", value + note)], indent="  "
    )


def log_records(records: Sequence[str]) -> str:
    return "\n".join(terminal_safe(record, keep_lines=True) for record in records)


def local_sources(sources: Sequence[LocalSource]) -> str:
    if not sources:
        return "No sync sources yet: add a folder with 'velkor sources add NAME PATH'."
    return table(
        ["ID", "NAME", "ITEMS", "FOLDER"], [(s.id, s.name, s.items, s.path) for s in sources], elastic=["FOLDER", "NAME"]
    )
