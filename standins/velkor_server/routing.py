"""Request routing: a table of (method, path template) -> handler.

Path templates use ``{name}`` for one path segment; the matched segments are
handed to the handler as ``request.path_params``. New endpoints are one
``router.add(...)`` call each.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from email.message import Message
from typing import Any, Callable, Mapping
from urllib.parse import unquote

_PARAM = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")


class ApiError(Exception):
    """Ends a request with ``status`` and the JSON body ``{"detail": detail}``.

    The detail is sent to the client and may be logged: never put a secret in it.
    """

    def __init__(self, status: int, detail: str, headers: Mapping[str, str] | None = None) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = dict(headers or {})


@dataclass
class Request:
    method: str
    path: str
    headers: Message  # case-insensitive .get
    body: bytes
    path_params: dict[str, str] = field(default_factory=dict)
    client: str = ""  # the client's address

    def json_object(self) -> dict[str, Any]:
        """The body parsed as a JSON object (400 when it is anything else)."""
        if not self.body:
            raise ApiError(400, "Request body must be a JSON object.")
        try:
            value = json.loads(self.body)
        except (ValueError, UnicodeDecodeError):
            raise ApiError(400, "Request body is not valid JSON.") from None
        if not isinstance(value, dict):
            raise ApiError(400, "Request body must be a JSON object.")
        return value


@dataclass
class Response:
    status: int
    body: Any = None  # JSON-serialisable; None sends no body


Handler = Callable[[Request], Response]


@dataclass(frozen=True)
class _Route:
    method: str
    template: str
    pattern: re.Pattern[str]
    handler: Handler


class Router:
    def __init__(self) -> None:
        self._routes: list[_Route] = []

    def add(self, method: str, template: str, handler: Handler) -> None:
        # Literal parts are escaped; each {name} matches one non-empty segment.
        parts = _PARAM.split(template)
        regex = "".join(
            re.escape(part) if index % 2 == 0 else f"(?P<{part}>[^/]+)" for index, part in enumerate(parts)
        )
        self._routes.append(_Route(method.upper(), template, re.compile(f"^{regex}$"), handler))

    def resolve(self, method: str, path: str) -> tuple[Handler, dict[str, str]]:
        """The handler for ``method`` and ``path``; 404 or 405 as ApiError."""
        allowed: list[str] = []
        for route in self._routes:
            match = route.pattern.match(path)
            if match is None:
                continue
            if route.method == method.upper():
                # Matching runs on the raw path so that an encoded "/" stays inside its segment.
                return route.handler, {name: unquote(value) for name, value in match.groupdict().items()}
            allowed.append(route.method)
        if allowed:
            raise ApiError(405, "Method not allowed.", {"Allow": ", ".join(sorted(set(allowed)))})
        raise ApiError(404, "Not found.")
