"""Errors of the service-log reader, and how the HTTP host answers them."""

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler


class LogFileNotFoundError(VelkorAppError):
    pass


EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    LogFileNotFoundError: problem_handler(404, "Log file not found"),
}
