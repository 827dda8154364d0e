"""The services' rotating logs over HTTP: the operation of ``logs``."""

from __future__ import annotations

from typing import Annotated

from fastapi import APIRouter, Query

from velkor_api.app.api.operations import run_blocking_operation
from velkor_api.app.api.responses import ACCESS_STATUSES, problems
from velkor_api.python_api.admin import logs

router = APIRouter(prefix="/api/v1/logs", tags=["service logs"], responses=problems(*ACCESS_STATUSES))

DEFAULT_RECORDS = 20
# One page of a log is plenty for a person; a negative count asks for the whole log.
MAX_RECORDS = 10_000


@router.get("/{service}", summary="The last records of a service's log, oldest first", responses=problems(404))
async def get_recent_log_lines(
    service: logs.LogService,
    n: Annotated[int, Query(ge=-1, le=MAX_RECORDS, description="Number of records; -1: all of them.")] = DEFAULT_RECORDS,
) -> list[str]:
    return await run_blocking_operation(logs.get_recent_log_lines, service, n)
