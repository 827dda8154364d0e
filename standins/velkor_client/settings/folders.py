"""Where the suite keeps its files.

Everything lives under one root folder: ``$VELKOR_HOME`` when set, otherwise
``~/.velkor``. The data, log and config folders sit under it and are created
on first use, for the owner only; every use checks that the folders are still
the user's own (``velkor_client._files``).
"""

from __future__ import annotations

import os
from pathlib import Path

from velkor_client._files import private_dir

HOME_ENV = "VELKOR_HOME"


def get_root_dir() -> Path:
    root = os.environ.get(HOME_ENV)
    path = Path(root) if root else Path.home() / ".velkor"
    # The home itself may be a link to where the user keeps it; nothing inside it may be.
    return private_dir(path, follow_symlinks=True)


def _sub_dir(name: str) -> Path:
    return private_dir(get_root_dir() / name)


def get_data_dir() -> Path:
    return _sub_dir("data")


def get_log_dir() -> Path:
    return _sub_dir("logs")


def get_config_dir() -> Path:
    return _sub_dir("config")
