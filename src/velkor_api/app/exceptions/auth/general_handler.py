"""Errors about the logged-in user, and how the HTTP host answers them."""

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler
from velkor_client.exceptions import NoServerConfiguredError, NotLoggedInError


class NoUserLoggedInError(VelkorAppError):
    pass


_NOT_LOGGED_IN = problem_handler(401, "No user logged in")

EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    NoUserLoggedInError: _NOT_LOGGED_IN,
    # The client library's own refusals reach the host unchanged through the report operations.
    NotLoggedInError: _NOT_LOGGED_IN,
    NoServerConfiguredError: _NOT_LOGGED_IN,
}
