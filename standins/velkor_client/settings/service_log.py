"""The rotating log every background service of the suite writes.

A file in the log folder, rotated at 10 MB into one backup named with ".1" appended,
each record starting with a timestamp such as "2026-12-12 16:16:16,123 " (the form
the service-log reader groups records by).
"""

from __future__ import annotations

import logging
import logging.handlers
import os
from pathlib import Path
from typing import IO

from velkor_client._files import open_private
from velkor_client.settings.folders import get_log_dir

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
LOG_MAX_BYTES = 10 * 1024 * 1024
LOG_BACKUP_COUNT = 1


class PrivateRotatingFileHandler(logging.handlers.RotatingFileHandler):
    """Opens the log (and its successor after each rotation) for the owner only, never
    through a symbolic link: a planted link must not make the service append to its target."""

    def _open(self) -> IO[str]:
        descriptor = open_private(Path(self.baseFilename), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        return os.fdopen(descriptor, "a", encoding=self.encoding, errors=self.errors)


def configure_service_log(file_name: str) -> logging.Handler:
    """Sends the process's log records, from INFO up, to `file_name` in the log folder."""
    handler = PrivateRotatingFileHandler(
        get_log_dir() / file_name,
        maxBytes=LOG_MAX_BYTES,
        backupCount=LOG_BACKUP_COUNT,
        encoding="utf-8",
    )
    handler.setFormatter(logging.Formatter(LOG_FORMAT))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    return handler
