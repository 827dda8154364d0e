# Types of the compiled module velkor_api.python_api.sync.vantel: control and
# monitoring of the background sync agent.

# Names bound at import; the operations look them up here at every use.
from typing import List as List, Optional as Optional

from velkor_api.app.exceptions.sync.vantel_handler import (
    SyncAgentAlreadyRunningError as SyncAgentAlreadyRunningError,
    SyncAgentAlreadyStoppedError as SyncAgentAlreadyStoppedError,
    SyncAgentNotInstalledError as SyncAgentNotInstalledError,
)
from velkor_api.app.schemas.sync.sync_status import (
    ServiceStatus as ServiceStatus,
    SyncAgentStatus as SyncAgentStatus,
    SyncStatusErrors as SyncStatusErrors,
    SyncStatusReadV1 as SyncStatusReadV1,
)
from velkor_api.python_api.sync.utils import (
    REPORT_TEMPLATE_VANTEL as REPORT_TEMPLATE_VANTEL,
    format_sync_source_errors as format_sync_source_errors,
)
from velkor_client.remote.endpoints.bug_report import (
    BugReportCreateV3 as BugReportCreateV3,
    report_bug as report_bug,
)
from velkor_service_manager import ServiceManager as ServiceManager
from velkor_service_manager.services import sync_api as sync_api, vantel as vantel
from velkor_service_manager.status import (
    EnablementStatus as EnablementStatus,
    InstallationStatus as InstallationStatus,
    RunningStatus as RunningStatus,
)
from velkor_vantel.crud.sync_status import crud_sync_status as crud_sync_status
from velkor_vantel.db import get_db_session_context as get_db_session_context
from velkor_vantel.models.enums import SyncLoopStatus as SyncLoopStatus

def _get_service_status_safe(service_module: object) -> ServiceStatus: ...
def _create_response(status_model: object) -> SyncStatusReadV1: ...
async def start_vantel() -> SyncStatusReadV1: ...
async def stop_vantel() -> SyncStatusReadV1: ...
async def get_sync_status() -> SyncStatusReadV1: ...
async def get_sync_errors(
    limit: int = 10, skip: int = 0, viewed: Optional[bool] = None
) -> List[SyncStatusErrors]: ...
async def set_sync_status_error_viewed(error_id: int, viewed: bool) -> SyncStatusErrors: ...
async def mark_all_sync_status_errors_viewed() -> int: ...
async def generate_vantel_report(message: str) -> str: ...
async def get_vantel_error_report(message: str) -> str: ...
async def report_vantel(message: str) -> None: ...
