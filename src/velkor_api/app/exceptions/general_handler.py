"""Errors about the remote server, and how the HTTP host answers them."""

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler
from velkor_client.exceptions import RemoteServerError


class ServerUnreachableError(VelkorAppError):
    pass


class ServerOperationError(VelkorAppError):
    pass


_UNREACHABLE = problem_handler(503, "Server unreachable")
_OPERATION_FAILED = problem_handler(502, "Server operation failed")

EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    ServerUnreachableError: _UNREACHABLE,
    ServerOperationError: _OPERATION_FAILED,
    # What the client library raises when a report cannot be sent; the report operations pass it on.
    ConnectionError: _UNREACHABLE,
    RemoteServerError: _OPERATION_FAILED,
}
