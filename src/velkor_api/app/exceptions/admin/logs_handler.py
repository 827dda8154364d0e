"""Errors of the service-log reader."""

from velkor_api.app.exceptions.base import VelkorAppError


class LogFileNotFoundError(VelkorAppError):
    pass
