"""A host program written against the four modules' types.

It is never run: test_typing.py checks it with ``mypy --strict``, so it fails
when a stub loses an operation, a parameter, a default or a result type.
"""

import asyncio
from typing import List

from velkor_api.app.schemas.auth.local.kestrins import (
    APITokenCheckResponse,
    APITokenCreateResponse,
    APITokenReadLocal,
)
from velkor_api.app.schemas.sync.pelorins import SyncItemReadSummaryV1, SyncItemReadV1
from velkor_api.app.schemas.sync.sync_status import ServiceStatus, SyncStatusErrors, SyncStatusReadV1
from velkor_api.python_api.admin import logs
from velkor_api.python_api.admin.logs import LogService
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel


async def sync_agent() -> int:
    status: SyncStatusReadV1 = await vantel.get_sync_status()
    started: SyncStatusReadV1 = await vantel.start_vantel()
    stopped: SyncStatusReadV1 = await vantel.stop_vantel()
    page: List[SyncStatusErrors] = await vantel.get_sync_errors()
    unread: List[SyncStatusErrors] = await vantel.get_sync_errors(5, 10, False)
    by_name: List[SyncStatusErrors] = await vantel.get_sync_errors(limit=5, skip=0, viewed=None)
    acknowledged: SyncStatusErrors = await vantel.set_sync_status_error_viewed(error_id=page[0].id, viewed=True)
    flipped: int = await vantel.mark_all_sync_status_errors_viewed()
    report: str = await vantel.generate_vantel_report("the agent is stuck")
    manual: str = await vantel.get_vantel_error_report(message="the agent is stuck")
    await vantel.report_vantel("the agent is stuck")
    service: ServiceStatus = vantel._get_service_status_safe(vantel.vantel)
    response: SyncStatusReadV1 = vantel._create_response(object())
    print(status, started, stopped, unread, by_name, acknowledged, report, manual, service, response)
    return flipped


async def sync_items() -> str:
    summaries: List[SyncItemReadSummaryV1] = await pelorins.list_pelorins(1)
    filtered: List[SyncItemReadSummaryV1] = await pelorins.list_pelorins(
        source_id=1,
        is_synchronized=False,
        has_priority=None,
        scope_identifier="team",
        query="report",
        order_by=pelorins.SyncItemSortKey.LAST_UPDATE,
        order_direction=pelorins.OrderDirection.DESC,
        offset=10,
        limit=10,
    )
    item: SyncItemReadV1 = await pelorins.get_sync_item(summaries[0].id)
    await pelorins.reset_sync_item(item.id)
    await pelorins.prioritize_sync_item(sync_item_id=item.id)
    report: str = await pelorins.generate_sync_item_report(item.id, "never arrives")
    manual: str = await pelorins.get_sync_item_error_report(sync_item_id=item.id, message="never arrives")
    await pelorins.report_sync_item(item.id, "never arrives")
    print(filtered, report)
    return manual


async def tokens() -> bool:
    created: APITokenCreateResponse = await kestrins.create_api_token()
    named: APITokenCreateResponse = await kestrins.create_api_token(name="ci")
    stored: List[APITokenReadLocal] = await kestrins.list_kestrins()
    check: APITokenCheckResponse = await kestrins.check_api_token(created.uid)
    await kestrins.delete_api_token(api_key_uid=named.uid)
    print(stored)
    return check.valid


def service_logs() -> List[str]:
    # A plain function: its result is the list itself, not an awaitable.
    records: List[str] = logs.get_recent_log_lines(LogService.vantel, 5)
    everything: List[str] = logs.get_recent_log_lines(service=logs.LogService.api, n=-1)
    name: str = LogService.api  # members are strings
    return records + everything + [name]


def driven_by_asyncio() -> SyncStatusReadV1:
    return asyncio.run(vantel.get_sync_status())


async def mistakes() -> None:
    # Each line is a mistake the stubs must catch. Under --strict an ignore
    # comment that silences nothing is itself an error, so a stub that stopped
    # catching one of these fails the check.
    await vantel.get_sync_status(1)  # type: ignore[call-arg]
    await vantel.get_sync_errors(limit="10")  # type: ignore[arg-type]
    await vantel.generate_vantel_report(None)  # type: ignore[arg-type]
    await pelorins.list_pelorins("5")  # type: ignore[arg-type]
    await pelorins.list_pelorins(1, is_synchronized="yes")  # type: ignore[arg-type]
    await pelorins.list_pelorins(1, order_by="not a sort key")  # type: ignore[arg-type]
    await pelorins.get_sync_item(1, 2)  # type: ignore[call-arg]
    await kestrins.create_api_token(name=3)  # type: ignore[arg-type]
    await kestrins.delete_api_token(None)  # type: ignore[arg-type]
    logs.get_recent_log_lines("vantel", 5)  # type: ignore[arg-type]
    unawaited: SyncStatusReadV1 = vantel.get_sync_status()  # type: ignore[assignment]
    not_awaitable = await logs.get_recent_log_lines(LogService.api, 1)  # type: ignore[misc]
    print(unawaited, not_awaitable)
