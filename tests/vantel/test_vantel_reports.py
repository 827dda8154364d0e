"""Sync-agent reports: the seven template fields, their order, and sending the report."""

import asyncio
import types
from datetime import datetime, timezone

import pytest

from fakes import Recording, status_record
from velkor_api.app.schemas.sync.sync_status import ServiceStatus, SyncAgentStatus
from velkor_client.remote.endpoints.bug_report import BugReportCreateV3
from velkor_service_manager.status import InstallationStatus, RunningStatus
from velkor_vantel.models.enums import SyncLoopStatus


class FalsyTime:
    def __bool__(self):
        return False

    def isoformat(self):
        raise AssertionError("a time that is not set is not formatted")


@pytest.fixture
def report(vantel, monkeypatch):
    """The report's inputs rebound: a recording status, a page of errors, a template and a formatter."""
    log = []
    inputs = types.SimpleNamespace(log=log, errors=["e1", "e2"], format_result="the report")
    inputs.status = Recording(
        log,
        "status",
        sync_api_service=ServiceStatus.NOT_ENABLED,
        vantel_service=ServiceStatus.RUNNING,
        vantel_status=SyncAgentStatus.PAUSED,
        sync_iteration_count=17,
        last_update=datetime(2024, 2, 3, 4, 5, 6, tzinfo=timezone.utc),
    )

    async def get_sync_status(*args, **kwargs):
        log.append(("get_sync_status", args, list(kwargs.items())))
        return inputs.status

    async def get_sync_errors(*args, **kwargs):
        log.append(("get_sync_errors", args, list(kwargs.items())))
        return inputs.errors

    def format_sync_source_errors(*args, **kwargs):
        log.append(("format_sync_source_errors", args, kwargs))
        return "formatted errors"

    def template_format(*args, **kwargs):
        log.append(("format", args, list(kwargs.items())))
        return inputs.format_result

    monkeypatch.setattr(vantel, "get_sync_status", get_sync_status)
    monkeypatch.setattr(vantel, "get_sync_errors", get_sync_errors)
    monkeypatch.setattr(vantel, "format_sync_source_errors", format_sync_source_errors)
    monkeypatch.setattr(vantel, "REPORT_TEMPLATE_VANTEL", Recording(log, "template", format=template_format))
    return inputs


def test_report_reads_its_inputs_then_formats_the_seven_fields_in_order(vantel, report):
    assert asyncio.run(vantel.generate_vantel_report("it hangs")) == "the report"
    assert report.log == [
        ("get_sync_status", (), []),
        ("get_sync_errors", (), [("limit", 10), ("skip", 0)]),
        "template.format",
        "status.sync_api_service",
        "status.vantel_service",
        "status.vantel_status",
        "status.sync_iteration_count",
        "status.last_update",
        ("format_sync_source_errors", (report.errors,), {}),
        (
            "format",
            (),
            [
                ("message", "it hangs"),
                ("sync_api_service", "not_enabled"),
                ("vantel_service", "running"),
                ("vantel_status", "paused"),
                ("sync_iteration_count", 17),
                ("last_update", "2024-02-03T04:05:06+00:00"),
                ("errors", "formatted errors"),
            ],
        ),
    ]


@pytest.mark.parametrize(
    "vantel_status, printed",
    [
        (SyncAgentStatus.UNAVAILABLE, "unavailable"),
        ("stored as text", "stored as text"),  # no `value`: printed as it is
        (types.SimpleNamespace(value=5), 5),
        (None, None),
    ],
)
@pytest.mark.parametrize(
    "last_update, printed_time",
    [
        (datetime(2023, 12, 31, 23, 59, 1), "2023-12-31T23:59:01"),
        (types.SimpleNamespace(isoformat=lambda: "whenever"), "whenever"),
        (None, "N/A"),
        ("", "N/A"),
        (FalsyTime(), "N/A"),
    ],
)
def test_report_field_values(vantel, report, vantel_status, printed, last_update, printed_time):
    report.status._values.update(vantel_status=vantel_status, last_update=last_update)
    asyncio.run(vantel.generate_vantel_report(message="m"))
    fields = dict(report.log[-1][2])
    assert (fields["vantel_status"], fields["last_update"]) == (printed, printed_time)


@pytest.mark.parametrize("result, outcome", [("text", "text"), (None, None), (5, TypeError), (b"x", TypeError)])
def test_report_result_is_checked_as_str(vantel, report, result, outcome):
    report.format_result = result
    if outcome is TypeError:
        with pytest.raises(TypeError, match="str"):
            asyncio.run(vantel.generate_vantel_report("m"))
    else:
        assert asyncio.run(vantel.generate_vantel_report("m")) == outcome


def test_a_failing_error_formatter_propagates_unchanged(vantel, report, monkeypatch):
    error = RuntimeError("formatter broke")

    def broken_formatter(errors):
        raise error

    monkeypatch.setattr(vantel, "format_sync_source_errors", broken_formatter)
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(vantel.generate_vantel_report("m"))
    assert raised.value is error


def test_a_template_placeholder_outside_the_seven_fields_is_a_key_error(vantel, report, monkeypatch):
    monkeypatch.setattr(vantel, "REPORT_TEMPLATE_VANTEL", "{message} {uptime}")
    with pytest.raises(KeyError, match="uptime"):
        asyncio.run(vantel.generate_vantel_report("m"))
    # Fields that the template does not use are ignored.
    monkeypatch.setattr(vantel, "REPORT_TEMPLATE_VANTEL", "[{message}]")
    assert asyncio.run(vantel.generate_vantel_report("m")) == "[m]"


def test_report_follows_rebinding_of_the_status_operation(vantel, report, monkeypatch):
    monkeypatch.setattr(vantel, "REPORT_TEMPLATE_VANTEL", "{vantel_service}/{sync_iteration_count}")
    assert asyncio.run(vantel.generate_vantel_report("m")) == "running/17"

    other = types.SimpleNamespace(
        sync_api_service=ServiceStatus.RUNNING,
        vantel_service=ServiceStatus.NOT_INSTALLED,
        vantel_status=SyncAgentStatus.UNAVAILABLE,
        sync_iteration_count=99,
        last_update=None,
    )
    async def other_status():
        return other

    monkeypatch.setattr(vantel, "get_sync_status", other_status)
    assert asyncio.run(vantel.generate_vantel_report("m")) == "not_installed/99"


def test_report_over_the_real_operations_and_template(fake, vantel):
    """With only the store and the services faked: the agent's service is stopped, so the
    loop shows as unavailable whatever the store says."""
    fake.store.get_status.result = status_record(SyncLoopStatus.RUNNING, 4, last_update=None)
    fake.store.read_sync_status_errors.result = [
        types.SimpleNamespace(
            id=1, timestamp=datetime(2024, 1, 1, tzinfo=timezone.utc), message="disk full", source="Lab", viewed=True
        )
    ]
    fake.api.set(InstallationStatus.INSTALLED, RunningStatus.RUNNING)

    text = asyncio.run(vantel.generate_vantel_report("sync is stuck"))

    assert "\nsync is stuck\n" in text
    assert "Sync API service:   running\nSync agent service: not_running\n" in text
    assert "Status:       unavailable\nIterations:   4\nLast update:  N/A\n" in text
    assert "[2024-01-01T00:00:00+00:00] [viewed] (Lab) disk full" in text
    # Two sessions, one after the other: the status, then the first page of errors, viewed ones included.
    assert [entry for entry in fake.log if entry[0] in ("open", "exit", "get_status", "read_sync_status_errors")] == [
        ("open", "db1"),
        ("get_status", ("db1",), {}),
        ("exit", "db1", None),
        ("open", "db2"),
        ("read_sync_status_errors", ("db2", 0, 10), {"viewed": None}),
        ("exit", "db2", None),
    ]
    assert asyncio.run(vantel.get_vantel_error_report("sync is stuck")) == text


@pytest.fixture
def sending(vantel, monkeypatch):
    """generate_vantel_report and the bug-report endpoint rebound to recorders."""
    log = []

    async def generate(*args, **kwargs):
        log.append(("generate_vantel_report", args, kwargs))
        return "REPORT TEXT"

    def build(*args, **kwargs):
        log.append(("BugReportCreateV3", args, list(kwargs.items())))
        return "bug report"

    def report_bug(*args, **kwargs):
        log.append(("report_bug", args, kwargs))
        return {"id": 1}

    monkeypatch.setattr(vantel, "generate_vantel_report", generate)
    monkeypatch.setattr(vantel, "BugReportCreateV3", build)
    monkeypatch.setattr(vantel, "report_bug", report_bug)
    return log


def test_report_vantel_builds_one_request_and_sends_it_once(vantel, sending):
    assert asyncio.run(vantel.report_vantel("it hangs")) is None
    assert sending == [
        ("generate_vantel_report", ("it hangs",), {}),
        ("BugReportCreateV3", (), [("subject", "Sync Agent BUG REPORT"), ("description", "REPORT TEXT")]),
        ("report_bug", ("bug report",), {}),
    ]


def test_report_vantel_sends_the_client_request_model(vantel, sending, monkeypatch):
    monkeypatch.setattr(vantel, "BugReportCreateV3", BugReportCreateV3)
    asyncio.run(vantel.report_vantel(message="m"))
    ((_, (bug_report,), _),) = [entry for entry in sending if entry[0] == "report_bug"]
    assert bug_report == BugReportCreateV3(subject="Sync Agent BUG REPORT", description="REPORT TEXT")


def test_report_vantel_raises_what_report_bug_raises(vantel, sending, monkeypatch):
    error = ConnectionError("Tellmar unreachable")

    def unreachable(bug_report):
        raise error

    monkeypatch.setattr(vantel, "report_bug", unreachable)
    with pytest.raises(ConnectionError) as raised:
        asyncio.run(vantel.report_vantel("m"))
    assert raised.value is error


def test_error_report_returns_the_generated_text_and_sends_nothing(vantel, sending, monkeypatch):
    assert asyncio.run(vantel.get_vantel_error_report(message="m")) == "REPORT TEXT"
    assert sending == [("generate_vantel_report", ("m",), {})]

    async def not_text(message):
        return 42

    monkeypatch.setattr(vantel, "generate_vantel_report", not_text)
    with pytest.raises(TypeError, match="str"):
        asyncio.run(vantel.get_vantel_error_report("m"))
