"""Errors about the remote server."""

from velkor_api.app.exceptions.base import VelkorAppError


class ServerUnreachableError(VelkorAppError):
    pass


class ServerOperationError(VelkorAppError):
    pass
