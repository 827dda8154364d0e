"""Errors of the local API tokens, and how the HTTP host answers them."""

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler


class UserAlreadyHasTokenError(VelkorAppError):
    pass


class TokenNotFoundError(VelkorAppError):
    pass


EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    UserAlreadyHasTokenError: problem_handler(409, "Token already held"),
    TokenNotFoundError: problem_handler(404, "Token not found"),
}
