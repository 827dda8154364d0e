"""Problem-details bodies (RFC 9457) for every refusal the HTTP host sends.

The web framework is imported when a response is built, not when this module
is: the compiled modules import the ``*_handler`` modules, and importing them
must stay as light for the command-line tool as it was.
"""

from __future__ import annotations

import re
from collections.abc import Awaitable, Callable, Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from starlette.requests import Request
    from starlette.responses import Response

PROBLEM_MEDIA_TYPE = "application/problem+json"
# The generic type: the title is then the status's own phrase (RFC 9457, section 4.2.1).
BLANK_TYPE = "about:blank"

ExceptionHandler = Callable[["Request", Exception], Awaitable["Response"]]


def problem_type(title: str) -> str:
    """A stable type URI made from a problem's title: "Sync item not found" -> urn:velkor:problem:sync-item-not-found."""
    return "urn:velkor:problem:" + re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


def problem_response(
    status: int,
    title: str,
    detail: str,
    *,
    type_uri: str = BLANK_TYPE,
    headers: Mapping[str, str] | None = None,
    extra: Mapping[str, Any] | None = None,
) -> Response:
    from starlette.responses import JSONResponse

    body: dict[str, Any] = {"type": type_uri, "title": title, "status": status, "detail": detail}
    if extra:
        body.update(extra)
    return JSONResponse(body, status_code=status, headers=dict(headers or {}), media_type=PROBLEM_MEDIA_TYPE)


def problem_handler(status: int, title: str) -> ExceptionHandler:
    """An exception handler answering `status` with the error's own message as the detail."""
    type_uri = problem_type(title)

    async def handle(request: Request, exc: Exception) -> Response:
        return problem_response(status, title, str(exc) or title, type_uri=type_uri)

    handle.__name__ = handle.__qualname__ = type_uri.rsplit(":", 1)[1].replace("-", "_") + "_handler"
    return handle
