"""Refusals of the HTTP host itself: bad input, unknown routes, argument rules, faults.

Every one answers with a problem-details body; none ever carries a traceback.
"""

from __future__ import annotations

from http import HTTPStatus
from typing import TYPE_CHECKING, Any

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import BLANK_TYPE, ExceptionHandler, problem_response, problem_type

if TYPE_CHECKING:
    from starlette.requests import Request
    from starlette.responses import Response

_INVALID_INPUT_TITLE = "Invalid input"


class OperationArgumentError(VelkorAppError):
    """An operation refused its arguments (its TypeError), before it ran."""


def _location(loc: Any) -> str:
    return ".".join(str(part) for part in loc)


async def request_validation_handler(request: Request, exc: Exception) -> Response:
    errors = [
        {"loc": list(error["loc"]), "msg": error["msg"], "type": error["type"]}
        for error in exc.errors()  # type: ignore[attr-defined]
    ]
    detail = "; ".join(f"{_location(error['loc'])}: {error['msg']}" for error in errors)
    return problem_response(
        422, _INVALID_INPUT_TITLE, detail, type_uri=problem_type(_INVALID_INPUT_TITLE), extra={"errors": errors}
    )


async def operation_argument_handler(request: Request, exc: Exception) -> Response:
    return problem_response(422, _INVALID_INPUT_TITLE, str(exc), type_uri=problem_type(_INVALID_INPUT_TITLE))


async def http_exception_handler(request: Request, exc: Exception) -> Response:
    status: int = exc.status_code  # type: ignore[attr-defined]
    phrase = HTTPStatus(status).phrase
    detail = exc.detail if isinstance(exc.detail, str) else phrase  # type: ignore[attr-defined]
    return problem_response(status, phrase, detail, type_uri=BLANK_TYPE, headers=exc.headers)  # type: ignore[attr-defined]


async def internal_error_handler(request: Request, exc: Exception) -> Response:
    # The framework raises the error on after this answer, and the server logs its traceback to the
    # service's log for whoever fixes it; the client learns only that the request failed.
    return problem_response(500, "Internal Server Error", "The sync API failed on this request; its log tells why.")


def exception_handlers() -> dict[Any, ExceptionHandler]:
    from fastapi.exceptions import RequestValidationError
    from starlette.exceptions import HTTPException

    return {
        RequestValidationError: request_validation_handler,
        OperationArgumentError: operation_argument_handler,
        HTTPException: http_exception_handler,
        Exception: internal_error_handler,
    }
