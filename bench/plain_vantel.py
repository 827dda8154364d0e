"""The benchmarked operations of velkor_api.python_api.sync.vantel, and the helpers they call,
written in plain Python: the same binding table, the same lookups through the module namespace
at the moment of use, the same argument rules, calls in the same order, the same results.
Kept in step with src/velkor_api/python_api/sync/vantel.cpp."""

from typing import List, Optional

from velkor_vantel.db import get_db_session_context
from velkor_vantel.crud.sync_status import crud_sync_status
from velkor_vantel.models.enums import SyncLoopStatus
from velkor_api.app.schemas.sync.sync_status import (
    SyncStatusErrors,
    SyncStatusReadV1,
    ServiceStatus,
    SyncAgentStatus,
)
from velkor_api.app.exceptions.sync.vantel_handler import (
    SyncAgentNotInstalledError,
    SyncAgentAlreadyRunningError,
    SyncAgentAlreadyStoppedError,
)
from velkor_api.python_api.sync.utils import REPORT_TEMPLATE_VANTEL, format_sync_source_errors
from velkor_client.remote.endpoints.bug_report import report_bug, BugReportCreateV3
from velkor_service_manager.services import vantel, sync_api
from velkor_service_manager import ServiceManager
from velkor_service_manager.status import InstallationStatus, EnablementStatus, RunningStatus

from plain_args import convert_int, named, wrong_type


def _get_service_status_safe(service_module) -> "ServiceStatus":
    try:
        status = service_module.get_service().status
        installation_status = status.installation_status
        if installation_status == InstallationStatus.NOT_INSTALLED:
            return ServiceStatus.NOT_INSTALLED
        running_status = status.running_status
        if running_status == RunningStatus.RUNNING:
            return ServiceStatus.RUNNING
        enablement_status = status.enablement_status
        if enablement_status == EnablementStatus.DISABLED:
            return ServiceStatus.NOT_ENABLED
        return ServiceStatus.NOT_RUNNING
    except Exception:
        return ServiceStatus.NOT_INSTALLED


def _create_response(status_model) -> "SyncStatusReadV1":
    agent_status = _get_service_status_safe(vantel)
    api_status = _get_service_status_safe(sync_api)
    vantel_status = SyncAgentStatus.UNAVAILABLE
    if agent_status == ServiceStatus.RUNNING:
        vantel_status = SyncAgentStatus(status_model.status.value)
    return SyncStatusReadV1(
        vantel_service=agent_status,
        sync_api_service=api_status,
        vantel_status=vantel_status,
        sync_iteration_count=status_model.sync_iteration_count,
        last_update=status_model.last_update,
    )


async def get_sync_status() -> "SyncStatusReadV1":
    async with get_db_session_context() as db:
        status_model = await crud_sync_status.get_status(db)
        return _create_response(status_model)


def get_sync_errors(limit=10, skip=0, viewed=None) -> "List[SyncStatusErrors]":
    if type(limit) is not int:
        limit = convert_int(limit, "limit")
    if type(skip) is not int:
        skip = convert_int(skip, "skip")
    if viewed is not None and viewed is not True and viewed is not False:
        wrong_type("viewed", "bool", viewed)
    return _get_sync_errors(limit, skip, viewed)


@named("get_sync_errors")
async def _get_sync_errors(limit, skip, viewed):
    async with get_db_session_context() as db:
        errors = await crud_sync_status.read_sync_status_errors(db, skip, limit, viewed=viewed)
        # Built while the session is open: the records may need it to load.
        return [SyncStatusErrors.model_validate(error) for error in errors]
