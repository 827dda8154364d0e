"""Errors of the sync agent's control surface, and how the HTTP host answers them."""

from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler


class SyncAgentNotInstalledError(VelkorAppError):
    pass


class SyncAgentAlreadyRunningError(VelkorAppError):
    pass


class SyncAgentAlreadyStoppedError(VelkorAppError):
    pass


class SyncStatusErrorRecordNotFoundError(VelkorAppError):
    pass


EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    SyncAgentNotInstalledError: problem_handler(409, "Sync agent not installed"),
    SyncAgentAlreadyRunningError: problem_handler(409, "Sync agent already running"),
    SyncAgentAlreadyStoppedError: problem_handler(409, "Sync agent already stopped"),
    SyncStatusErrorRecordNotFoundError: problem_handler(404, "Error record not found"),
}
