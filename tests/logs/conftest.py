"""Fixtures of the log-tail tests (helpers live in logs_support)."""

import pytest

from logs_support import use_general_path
from velkor_api.python_api.admin import logs as logs_module


@pytest.fixture
def logs():
    return logs_module


@pytest.fixture
def log_dir():
    """The log folder of the sandbox home (created on first use)."""
    from velkor_client.settings.folders import get_log_dir

    return get_log_dir()


@pytest.fixture(params=["native", "general"])
def read_path(request, monkeypatch):
    """Runs the test through the native reader and through the general path."""
    if request.param == "general":
        use_general_path(monkeypatch)
    return request.param
