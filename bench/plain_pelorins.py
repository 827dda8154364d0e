"""The benchmarked operations of velkor_api.python_api.sync.pelorins written in plain Python:
the same binding table, the same lookups through the module namespace at the moment of use,
the same argument rules, calls in the same order, the same results. Kept in step with
src/velkor_api/python_api/sync/pelorins.cpp."""

from typing import List, Optional

from velkor_vantel.db import get_db_session_context
from velkor_vantel.crud.pelorins import crud_pelorins, SyncItemSortKey, OrderDirection
from velkor_vantel.crud.sync_sources import crud_sync_sources
from velkor_vantel.connectors import get_sync_connectors
from velkor_client.remote.endpoints.bug_report import report_bug, BugReportCreateV3
from velkor_api.app.schemas.sync.pelorins import SyncItemReadV1, SyncItemReadSummaryV1
from velkor_api.app.schemas.sync.connectors import ConnectorRead
from velkor_api.python_api.sync.utils import (
    REPORT_TEMPLATE_SYNC_ITEM,
    format_connector_info,
    format_sync_record_logs,
)

from plain_args import check_str_result, convert_int, named, wrong_type


def list_pelorins(
    source_id,
    is_synchronized=None,
    has_priority=None,
    scope_identifier=None,
    query=None,
    order_by=None,
    order_direction=None,
    offset=0,
    limit=100,
) -> "List[SyncItemReadSummaryV1]":
    # The integer conversions first, then the other checks, each in parameter order.
    if type(source_id) is not int:
        source_id = convert_int(source_id, "source_id")
    if type(offset) is not int:
        offset = convert_int(offset, "offset")
    if type(limit) is not int:
        limit = convert_int(limit, "limit")
    if is_synchronized is not None and is_synchronized is not True and is_synchronized is not False:
        wrong_type("is_synchronized", "bool", is_synchronized)
    if has_priority is not None and has_priority is not True and has_priority is not False:
        wrong_type("has_priority", "bool", has_priority)
    if scope_identifier is not None and type(scope_identifier) is not str:
        wrong_type("scope_identifier", "str", scope_identifier)
    if query is not None and type(query) is not str:
        wrong_type("query", "str", query)
    return _list_pelorins(
        source_id,
        is_synchronized,
        has_priority,
        scope_identifier,
        query,
        order_by,
        order_direction,
        offset,
        limit,
    )


@named("list_pelorins")
async def _list_pelorins(
    source_id,
    is_synchronized,
    has_priority,
    scope_identifier,
    query,
    order_by,
    order_direction,
    offset,
    limit,
):
    async with get_db_session_context() as db:
        records = await crud_pelorins.list_pelorins(
            db,
            source_id=source_id,
            is_synchronized=is_synchronized,
            has_priority=has_priority,
            scope_identifier=scope_identifier,
            order_by=order_by,
            order_direction=order_direction,
            offset=offset,
            limit=limit,
            query=query,
        )
        # Built while the session is open: the records may need it to load.
        return [SyncItemReadSummaryV1.model_validate(record) for record in records]


def generate_sync_item_report(sync_item_id, message) -> "str":
    if type(sync_item_id) is not int:
        sync_item_id = convert_int(sync_item_id, "sync_item_id")
    if type(message) is not str:
        wrong_type("message", "str", message)
    return _generate_sync_item_report(sync_item_id, message)


@named("generate_sync_item_report")
async def _generate_sync_item_report(sync_item_id, message):
    async with get_db_session_context() as db:
        sync_item = await crud_pelorins.read_sync_item(db, sync_item_id)
        sync_source = await crud_sync_sources.read_sync_source(db, sync_item.sync_source_id)
        connectors = get_sync_connectors()
        connector_data = connectors.get(sync_source.connector)
        connector = ConnectorRead.model_validate(connector_data) if connector_data else None
        item = SyncItemReadV1.model_validate(sync_item)

        # The values are computed in keyword order: keyword arguments are evaluated left to
        # right, after the template's `format` is looked up.
        report = REPORT_TEMPLATE_SYNC_ITEM.format(
            message=message,
            sync_item_id=item.id,
            data_identifier=item.dataIdentifier,
            dataset_uuid=item.datasetUUID,
            sync_priority=item.syncPriority,
            has_priority=item.hasPriority,
            attempts=item.attempts,
            status=item.status.value,
            last_update=item.last_update.isoformat() if item.last_update else "N/A",
            sync_source_name=sync_source.name,
            sync_source_connector=sync_source.connector,
            # A source status may be an enumeration member or a plain value.
            sync_source_status=(
                sync_source.status.value
                if hasattr(sync_source.status, "value")
                else sync_source.status
            ),
            sync_source_owner=sync_source.owner or "N/A",
            sync_source_default_scope=sync_source.default_scope or "N/A",
            sync_source_config_data=sync_source.config_data,
            connector_info=format_connector_info(connector),
            logs=format_sync_record_logs(item.sync_record),
        )
        return check_str_result(report)
