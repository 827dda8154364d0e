"""Where the suite keeps its files.

Everything lives under one root folder: ``$VELKOR_HOME`` when set, otherwise
``~/.velkor``. The data, log and config folders sit under it and are created
on first use.
"""

from __future__ import annotations

import os
from pathlib import Path

HOME_ENV = "VELKOR_HOME"


def get_root_dir() -> Path:
    root = os.environ.get(HOME_ENV)
    path = Path(root) if root else Path.home() / ".velkor"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _sub_dir(name: str) -> Path:
    path = get_root_dir() / name
    path.mkdir(parents=True, exist_ok=True)
    return path


def get_data_dir() -> Path:
    return _sub_dir("data")


def get_log_dir() -> Path:
    return _sub_dir("logs")


def get_config_dir() -> Path:
    return _sub_dir("config")
