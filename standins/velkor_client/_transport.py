"""JSON over HTTP for the remote endpoints (standard library only).

``request_json`` is the one way out to the server. Failures come back as:
- ``ServerConnectionError`` (a ``ConnectionError``) when the server cannot be reached
  or the connection breaks, with the original error as cause;
- ``RemoteServerError`` when the server answers with an error status, carrying the
  status and the server's ``detail``.
Request headers (which carry secrets) never go into an error text.
"""

from __future__ import annotations

import http.client
import ipaddress
import json
import urllib.error
import urllib.request
from typing import Any, Mapping
from urllib.parse import urlsplit

from velkor_client.exceptions import RemoteServerError, ServerConnectionError

DEFAULT_TIMEOUT = 10.0  # seconds, for connecting and for each read
_MAX_DETAIL_LENGTH = 500
_USER_AGENT = "velkor-client/1.0"

# Loopback servers are reached directly; anything else honours the proxy environment.
_DIRECT_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
_DEFAULT_OPENER = urllib.request.build_opener()


def _is_loopback(host: str | None) -> bool:
    if not host:
        return False
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _origin(url: str) -> str:
    # Scheme, host and port only: no user info, path or query in error texts.
    parts = urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    return f"{parts.scheme}://{host}" + (f":{parts.port}" if parts.port else "")


def _server_detail(body: bytes, fallback: str) -> str:
    raw: Any = None
    try:
        raw = json.loads(body).get("detail")
    except (ValueError, UnicodeDecodeError, AttributeError):
        pass
    if raw is None or raw == "":
        detail = fallback
    elif isinstance(raw, str):
        detail = raw
    else:
        detail = json.dumps(raw)  # e.g. a list of validation problems
    return detail if len(detail) <= _MAX_DETAIL_LENGTH else detail[:_MAX_DETAIL_LENGTH] + "..."


def request_json(
    method: str,
    base_url: str,
    path: str,
    *,
    payload: Any = None,
    headers: Mapping[str, str] | None = None,
    timeout: float = DEFAULT_TIMEOUT,
) -> Any:
    """Send ``payload`` as JSON to ``base_url`` + ``path``; the decoded JSON answer (None when empty)."""
    url = base_url.rstrip("/") + path
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"Not a usable server URL (expected http:// or https:// and a host), scheme {parts.scheme!r}")

    request_headers = {"Accept": "application/json", "User-Agent": _USER_AGENT}
    data = None
    if payload is not None:
        data = json.dumps(payload).encode("utf-8")
        request_headers["Content-Type"] = "application/json"
    request_headers.update(headers or {})
    request = urllib.request.Request(url, data=data, headers=request_headers, method=method)
    opener = _DIRECT_OPENER if _is_loopback(parts.hostname) else _DEFAULT_OPENER

    try:
        with opener.open(request, timeout=timeout) as response:
            status = response.status
            body = response.read()
    except urllib.error.HTTPError as error:
        with error:
            try:
                error_body = error.read()
            except (OSError, http.client.HTTPException):
                error_body = b""
        raise RemoteServerError(error.code, _server_detail(error_body, str(error.reason))) from None
    except urllib.error.URLError as error:
        if isinstance(error.reason, OSError):
            raise ServerConnectionError(f"Cannot reach the server at {_origin(url)}: {error.reason}") from error
        raise ValueError(f"Cannot send a request to {_origin(url)}: {error.reason}") from error
    except (OSError, http.client.HTTPException) as error:
        # Raised while reading the answer: a reset, a timeout, a truncated response.
        raise ServerConnectionError(f"Connection to the server at {_origin(url)} failed: {type(error).__name__}: {error}") from error

    if not body:
        return None
    try:
        return json.loads(body)
    except (ValueError, UnicodeDecodeError):
        raise RemoteServerError(status, "The server's answer is not valid JSON.") from None
