"""The suite's known services, one module each, every one with ``get_service()``."""

from velkor_service_manager.services import sync_api, vantel

__all__ = ["sync_api", "vantel"]
