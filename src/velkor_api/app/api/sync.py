"""The sync agent and its items over HTTP: the operations of ``vantel`` and ``pelorins``."""

from __future__ import annotations

from typing import Annotated

from fastapi import APIRouter, Path, Query, Response, status

from velkor_api.app.api.operations import await_operation
from velkor_api.app.api.responses import ACCESS_STATUSES, problems
from velkor_api.app.schemas.http import ErrorViewedUpdate, MarkedViewed, ReportRequest, ReportText
from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
from velkor_api.app.schemas.sync.sync_status import SyncStatusErrors, SyncStatusReadV1
from velkor_api.python_api.sync import pelorins, vantel
from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey

# The store keeps ids and counts in SQLite's 64-bit integers; a larger number can match nothing.
INT64_MAX = 2**63 - 1

RecordId = Annotated[int, Path(ge=0, le=INT64_MAX)]
Count = Annotated[int, Query(ge=0, le=INT64_MAX)]

router = APIRouter(prefix="/api/v1/sync", tags=["sync agent"], responses=problems(*ACCESS_STATUSES))
items_router = APIRouter(prefix="/api/v1/sync", tags=["sync items"], responses=problems(*ACCESS_STATUSES))

# An operation that returns None answers 204 without a body.
NO_CONTENT = status.HTTP_204_NO_CONTENT


# --- the agent ---------------------------------------------------------------------


@router.get("/status", summary="Status of the sync agent and of the sync API")
async def get_sync_status() -> SyncStatusReadV1:
    return await await_operation(vantel.get_sync_status)


@router.post("/start", summary="Start the sync agent", responses=problems(409))
async def start_vantel() -> SyncStatusReadV1:
    return await await_operation(vantel.start_vantel)


@router.post("/stop", summary="Stop the sync agent", responses=problems(409))
async def stop_vantel() -> SyncStatusReadV1:
    return await await_operation(vantel.stop_vantel)


@router.get("/errors", summary="The agent's error log, newest first")
async def get_sync_errors(
    limit: Count = 10,
    skip: Count = 0,
    viewed: Annotated[bool | None, Query(description="Only errors with this viewed flag (false: unread).")] = None,
) -> list[SyncStatusErrors]:
    return await await_operation(vantel.get_sync_errors, limit, skip, viewed)


@router.patch("/errors/{error_id}", summary="Mark one error viewed or unread", responses=problems(404))
async def set_sync_status_error_viewed(error_id: RecordId, update: ErrorViewedUpdate) -> SyncStatusErrors:
    return await await_operation(vantel.set_sync_status_error_viewed, error_id, update.viewed)


@router.post("/errors/viewed", summary="Mark every error viewed")
async def mark_all_sync_status_errors_viewed() -> MarkedViewed:
    return MarkedViewed(marked_viewed=await await_operation(vantel.mark_all_sync_status_errors_viewed))


@router.post("/report/generate", summary="Generate the agent's diagnostic report")
async def generate_vantel_report(request: ReportRequest) -> ReportText:
    return ReportText(report=await await_operation(vantel.generate_vantel_report, request.message))


@router.post("/report", summary="The agent's diagnostic report, to copy and send by hand")
async def get_vantel_error_report(request: ReportRequest) -> ReportText:
    return ReportText(report=await await_operation(vantel.get_vantel_error_report, request.message))


@router.post("/report/send", summary="Send the agent's diagnostic report to the server", responses=problems(502, 503), status_code=NO_CONTENT, response_class=Response)
async def report_vantel(request: ReportRequest) -> None:
    await await_operation(vantel.report_vantel, request.message)


# --- its items ---------------------------------------------------------------------


@items_router.get("/sources/{source_id}/items", summary="The sync items of one source", responses=problems(404))
async def list_pelorins(
    source_id: RecordId,
    is_synchronized: bool | None = None,
    has_priority: bool | None = None,
    scope_identifier: str | None = None,
    query: Annotated[str | None, Query(description="Only items whose data identifier contains this text.")] = None,
    order_by: Annotated[SyncItemSortKey | None, Query(description="Default: queue order.")] = None,
    order_direction: OrderDirection | None = None,
    offset: Count = 0,
    limit: Count = 100,
) -> list[SyncItemReadSummaryV1]:
    return await await_operation(
        pelorins.list_pelorins,
        source_id,
        is_synchronized=is_synchronized,
        has_priority=has_priority,
        scope_identifier=scope_identifier,
        query=query,
        order_by=order_by,
        order_direction=order_direction,
        offset=offset,
        limit=limit,
    )


@items_router.get("/items/{sync_item_id}", summary="One sync item with its sync record", responses=problems(404))
async def get_sync_item(sync_item_id: RecordId) -> SyncItemReadV1:
    return await await_operation(pelorins.get_sync_item, sync_item_id)


@items_router.post("/items/{sync_item_id}/reset", summary="Give an item a fresh round of attempts", responses=problems(404), status_code=NO_CONTENT, response_class=Response)
async def reset_sync_item(sync_item_id: RecordId) -> None:
    await await_operation(pelorins.reset_sync_item, sync_item_id)


@items_router.post(
    "/items/{sync_item_id}/prioritize", summary="Move an item to the front of the queue", responses=problems(404), status_code=NO_CONTENT, response_class=Response
)
async def prioritize_sync_item(sync_item_id: RecordId) -> None:
    await await_operation(pelorins.prioritize_sync_item, sync_item_id)


@items_router.post("/items/{sync_item_id}/report/generate", summary="Generate an item's diagnostic report", responses=problems(404))
async def generate_sync_item_report(sync_item_id: RecordId, request: ReportRequest) -> ReportText:
    return ReportText(report=await await_operation(pelorins.generate_sync_item_report, sync_item_id, request.message))


@items_router.post("/items/{sync_item_id}/report", summary="An item's diagnostic report, to copy and send by hand", responses=problems(404))
async def get_sync_item_error_report(sync_item_id: RecordId, request: ReportRequest) -> ReportText:
    return ReportText(report=await await_operation(pelorins.get_sync_item_error_report, sync_item_id, request.message))


@items_router.post(
    "/items/{sync_item_id}/report/send",
    summary="Send an item's diagnostic report to the server",
    responses=problems(404, 502, 503),
    status_code=NO_CONTENT, response_class=Response,
)
async def report_sync_item(sync_item_id: RecordId, request: ReportRequest) -> None:
    await await_operation(pelorins.report_sync_item, sync_item_id, request.message)
