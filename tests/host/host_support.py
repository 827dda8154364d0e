"""What the sync API's tests share besides fixtures."""

from __future__ import annotations

import warnings

with warnings.catch_warnings():
    # Starlette's test client is httpx's Client with the application as its transport; Starlette
    # now points at a fork of httpx, which the project does not use.
    warnings.filterwarnings("ignore", message="Using `httpx` with `starlette.testclient`")
    from starlette.testclient import TestClient

# The address the service would have bound; the Host header must name it.
HOST = "127.0.0.1:8765"

__all__ = ["HOST", "TestClient"]
