"""The background sync agent's service."""

from __future__ import annotations

import sys

from velkor_service_manager.service import Service

SERVICE_NAME = "vantel"


def get_service() -> Service:
    return Service(SERVICE_NAME, [sys.executable, "-m", "velkor_vantel"])
