"""Helpers of the log-tail tests: log files on disk, the general path, and a plain-Python
statement of the expected records.

`get_recent_log_lines` has two ways of reading: a native reader, used while the module still
holds the objects it bound at import, and the general path through the module's generators and
deque, used as soon as any of them is rebound.
"""

import collections
import re

from velkor_api.python_api.admin import logs as logs_module

READ_BLOCK_VARIABLE = "VELKOR_LOGS_READ_BLOCK_SIZE"


def write_log(log_dir, current, backup=None, name="api.log"):
    """Writes the current file (bytes, or None for none) and its backup; returns the current path."""
    path = log_dir / name
    backup_path = log_dir / (name + ".1")
    for target, content in ((path, current), (backup_path, backup)):
        if content is None:
            target.unlink(missing_ok=True)
        else:
            target.write_bytes(content)
    return path


class PlainDeque(collections.deque):
    """A deque that is not the module's own: rebinding it makes the module read the general way."""


def use_general_path(monkeypatch):
    monkeypatch.setattr(logs_module, "deque", PlainDeque)


def outcome(call):
    """The result of call(), or the type and arguments of what it raised, for comparing."""
    try:
        return ("result", call())
    except Exception as error:  # noqa: BLE001 - any error is compared, not handled
        return ("error", type(error), error.args, getattr(error, "filename", None))


_RECORD_START = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} ")


def reference_records(current_path):
    """The records of the backup then the current file, as the reading and grouping rules state
    them, in plain Python (errors propagate as they arise)."""
    backup_path = current_path.parent / (current_path.name + ".1")
    lines = []
    for path in (backup_path, current_path):
        if path is current_path or path.exists():
            with path.open("r", encoding="utf-8", errors="replace") as file:
                lines.extend(file)
    records, buffer = [], []
    for raw in lines:
        line = raw.rstrip("\n")
        if _RECORD_START.match(line) and buffer:
            records.append("\n".join(buffer))
            buffer = [line]
        else:
            buffer.append(line)
    if buffer:
        records.append("\n".join(buffer))
    return records
