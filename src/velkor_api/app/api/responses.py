"""The refusals each endpoint documents in the OpenAPI document, as problem details."""

from __future__ import annotations

from typing import Any

from velkor_api.app.schemas.http import ProblemDetails

_DESCRIPTIONS = {
    400: "The Host header is not the address the service bound.",
    401: "No access token, or not this service's; or no user logged in.",
    403: "A cookie-authenticated change without the CSRF header, or from another origin.",
    404: "No such record, item, source, token or log file.",
    409: "The request conflicts with the current state.",
    415: "A request body that is not JSON.",
    422: "Input refused by the request's schema or by the operation's argument rules.",
    502: "The remote server refused the operation.",
    503: "The remote server cannot be reached.",
}

# Every endpoint behind the access rules can answer these.
ACCESS_STATUSES = (400, 401, 403, 415, 422)


def problems(*statuses: int) -> dict[int | str, dict[str, Any]]:
    return {status: {"model": ProblemDetails, "description": _DESCRIPTIONS[status]} for status in statuses}
