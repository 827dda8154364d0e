"""Errors about the logged-in user."""

from velkor_api.app.exceptions.base import VelkorAppError


class NoUserLoggedInError(VelkorAppError):
    pass
