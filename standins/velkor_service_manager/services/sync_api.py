"""The sync API's service: a small local HTTP server."""

from __future__ import annotations

import sys

from velkor_service_manager.service import Service

SERVICE_NAME = "sync_api"


def get_service() -> Service:
    return Service(SERVICE_NAME, [sys.executable, "-m", "velkor_service_manager.programs.sync_api"])
