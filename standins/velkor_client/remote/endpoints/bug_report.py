"""Sending bug reports to the configured server."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel

from velkor_client import _transport
from velkor_client.settings.user_settings import get_user_settings


class BugReportCreateV3(BaseModel):
    subject: str
    description: str


def report_bug(bug_report: BugReportCreateV3) -> Any:
    """Send ``bug_report`` to the configured server; returns the stored report as the server answers it.

    Sent as the logged-in user when there is one, anonymously otherwise.
    Raises ``NoServerConfiguredError`` without a server, a ``ConnectionError``
    when it cannot be reached and ``RemoteServerError`` when it refuses.
    """
    settings = get_user_settings()
    server_url = settings.require_server_url()
    headers = {"Authorization": f"Bearer {settings.session_token}"} if settings.session_token else {}
    return _transport.request_json(
        "POST",
        server_url,
        "/api/v3/bug-reports",
        payload=bug_report.model_dump(mode="json"),
        headers=headers,
    )
