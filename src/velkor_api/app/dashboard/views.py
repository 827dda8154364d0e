"""The dashboard's pages."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Annotated, Any

from fastapi import APIRouter, Path as PathParam, Query, Request
from fastapi.responses import HTMLResponse
from fastapi.templating import Jinja2Templates

from velkor_api.app.api.operations import await_operation, run_blocking_operation
from velkor_api.app.api.sync import INT64_MAX
from velkor_api.app.exceptions.base import VelkorAppError
from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel
from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey
from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError

router = APIRouter(include_in_schema=False)
templates = Jinja2Templates(directory=Path(__file__).parent / "templates")

# The pages load nothing from elsewhere and run no inline script.
CONTENT_SECURITY_POLICY = (
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)
ERRORS_PAGE_SIZE = 10
ITEMS_PAGE_SIZE = 20
DEFAULT_LOG_RECORDS = 20
MAX_LOG_RECORDS = 1000

Count = Annotated[int, Query(ge=0, le=INT64_MAX)]
PageSize = Annotated[int, Query(ge=1, le=500)]
# Choices of the filter form's selects; "" is "any" or "default", and so is anything unknown.
TRI_STATE = {"": None, "true": True, "false": False}
SORT_KEYS = [key.value for key in SyncItemSortKey]
DIRECTIONS = [direction.value for direction in OrderDirection]


@dataclass(frozen=True)
class Page:
    """Rows ``start`` on of a list shown ``size`` at a time, and whether a next page exists."""

    rows: Sequence[Any]
    start: int
    size: int
    has_next: bool

    @classmethod
    def of(cls, fetched: Sequence[Any], start: int, size: int) -> Page:
        """The page of rows fetched one more than shown: the extra one tells that a next page exists."""
        return cls(fetched[:size], start, size, len(fetched) > size)


def _render(request: Request, name: str, status_code: int = 200, **context: Any) -> HTMLResponse:
    context["csrf_token"] = request.app.state.access.csrf_token
    response = templates.TemplateResponse(request, name, context, status_code=status_code)
    response.headers["Content-Security-Policy"] = CONTENT_SECURITY_POLICY
    return response


@router.get("/", response_class=HTMLResponse)
async def overview(request: Request, skip: Count = 0, limit: PageSize = ERRORS_PAGE_SIZE, unread: bool = False) -> HTMLResponse:
    status = await await_operation(vantel.get_sync_status)
    errors = await await_operation(vantel.get_sync_errors, limit + 1, skip, False if unread else None)
    return _render(request, "overview.html", status=status, errors=Page.of(errors, skip, limit), unread=unread)


@router.get("/items", response_class=HTMLResponse)
async def items(
    request: Request,
    source_id: Annotated[int | None, Query(ge=0, le=INT64_MAX)] = None,
    synchronized: str = "",
    priority: str = "",
    scope: str = "",
    query: str = "",
    order_by: str = "",
    order: str = "",
    offset: Count = 0,
    limit: PageSize = ITEMS_PAGE_SIZE,
) -> HTMLResponse:
    synchronized = synchronized if synchronized in TRI_STATE else ""
    priority = priority if priority in TRI_STATE else ""
    order_by = order_by if order_by in SORT_KEYS else ""
    order = order if order in DIRECTIONS else ""
    form = {
        "source_id": source_id,
        "synchronized": synchronized,
        "priority": priority,
        "scope": scope,
        "query": query,
        "order_by": order_by,
        "order": order,
        "limit": limit,
    }
    found: list[Any] = []
    problem = None
    if source_id is not None:
        try:
            found = await await_operation(
                pelorins.list_pelorins,
                source_id,
                is_synchronized=TRI_STATE[synchronized],
                has_priority=TRI_STATE[priority],
                scope_identifier=scope or None,
                query=query or None,
                order_by=SyncItemSortKey(order_by) if order_by else None,
                order_direction=OrderDirection(order) if order else None,
                offset=offset,
                limit=limit + 1,
            )
        except SyncSourceNotFoundError as error:
            problem = f"{error}. Pick the ID of an existing sync source."
    return _render(
        request, "items.html", form=form, items=Page.of(found, offset, limit), problem=problem, sort_keys=SORT_KEYS
    )


@router.get("/items/{sync_item_id}", response_class=HTMLResponse)
async def item(request: Request, sync_item_id: Annotated[int, PathParam(ge=0, le=INT64_MAX)]) -> HTMLResponse:
    try:
        found = await await_operation(pelorins.get_sync_item, sync_item_id)
    except SyncItemNotFoundError as error:
        return _render(request, "missing.html", status_code=404, problem=f"{error}.")
    return _render(request, "item.html", item=found)


@router.get("/tokens", response_class=HTMLResponse)
async def tokens(request: Request) -> HTMLResponse:
    return _render(request, "tokens.html", tokens=await await_operation(kestrins.list_kestrins))


@router.get("/logs", response_class=HTMLResponse)
async def service_logs(
    request: Request,
    service: logs.LogService = logs.LogService.vantel,
    n: Annotated[int, Query(ge=1, le=MAX_LOG_RECORDS)] = DEFAULT_LOG_RECORDS,
) -> HTMLResponse:
    records: list[str] = []
    problem = None
    try:
        records = await run_blocking_operation(logs.get_recent_log_lines, service, n)
    except VelkorAppError as error:
        problem = error.message
    return _render(
        request,
        "logs.html",
        service=service.value,
        services=[member.value for member in logs.LogService],
        n=n,
        records=records,
        problem=problem,
    )
