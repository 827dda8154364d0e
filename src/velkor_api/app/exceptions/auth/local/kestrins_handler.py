"""Errors of the local API tokens."""

from velkor_api.app.exceptions.base import VelkorAppError


class UserAlreadyHasTokenError(VelkorAppError):
    pass


class TokenNotFoundError(VelkorAppError):
    pass
