"""Sending bug reports to the configured server."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict

from velkor_client.settings.user_settings import get_user_settings


class BugReportCreateV3(BaseModel):
    model_config = ConfigDict(defer_build=True)

    subject: str
    description: str


def report_bug(bug_report: BugReportCreateV3) -> Any:
    """Send ``bug_report`` to the configured server; returns the stored report as the server answers it.

    Sent as the logged-in user (the server takes no anonymous reports).
    Raises ``NoServerConfiguredError`` without a server, ``NotLoggedInError``
    without a login, a ``ConnectionError`` when it cannot be reached and
    ``RemoteServerError`` when it refuses.
    """
    # Here: importing this module (every sync module does) needs no HTTP machinery.
    from velkor_client import _transport

    settings = get_user_settings()
    server_url = settings.require_server_url()
    headers = settings.session_headers()
    return _transport.request_json(
        "POST",
        server_url,
        "/api/v3/bug-reports",
        payload=bug_report.model_dump(mode="json"),
        headers=headers,
    )
