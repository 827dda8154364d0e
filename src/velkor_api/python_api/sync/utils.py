"""The report template and formatters that the sync modules import from here by name (their
import tables name this module); they are made in report_templates."""

from velkor_api.python_api.sync.report_templates import (
    REPORT_TEMPLATE_SYNC_ITEM,
    REPORT_TEMPLATE_VANTEL,
    format_connector_info,
    format_sync_record_logs,
    format_sync_source_errors,
)

__all__ = [
    "REPORT_TEMPLATE_SYNC_ITEM",
    "REPORT_TEMPLATE_VANTEL",
    "format_connector_info",
    "format_sync_record_logs",
    "format_sync_source_errors",
]
