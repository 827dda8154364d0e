"""Errors of the sync agent's control surface."""

from velkor_api.app.exceptions.base import VelkorAppError


class SyncAgentNotInstalledError(VelkorAppError):
    pass


class SyncAgentAlreadyRunningError(VelkorAppError):
    pass


class SyncAgentAlreadyStoppedError(VelkorAppError):
    pass


class SyncStatusErrorRecordNotFoundError(VelkorAppError):
    pass
