"""The pelorins module against recording fakes: call shapes, argument rules, the store
session, the report's values and the send, and what the module publishes about itself."""

import asyncio
import datetime
import enum
import inspect
import os
import subprocess
import sys
import types
from decimal import Decimal

import pytest

from velkor_vantel.models.enums import SyncItemStatus, SyncSourceStatus

DEFAULT_LIST_KEYWORDS = [
    ("source_id", 5),
    ("is_synchronized", None),
    ("has_priority", None),
    ("scope_identifier", None),
    ("order_by", None),
    ("order_direction", None),
    ("offset", 0),
    ("limit", 100),
    ("query", None),
]


def strict(value):
    """``value`` with the type of every leaf beside it, so that True and 1, or 0 and False,
    no longer compare equal."""
    if isinstance(value, (list, tuple)):
        return type(value)(strict(item) for item in value)
    return (type(value), value)


def list_keywords(**changes):
    return [(name, changes.get(name, value)) for name, value in DEFAULT_LIST_KEYWORDS]


class Text(str):
    """A string subclass: not a string for the argument rules."""


class Valueless(enum.Enum):
    NOTHING = None


ORDER_KEY = object()
ORDER_DIRECTION = object()


# --- list_pelorins: what the store receives ---------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((5,), {}, list_keywords()),
        (
            (5, True, False, "lab", "plate", ORDER_KEY, ORDER_DIRECTION, 20, 10),
            {},
            [
                ("source_id", 5),
                ("is_synchronized", True),
                ("has_priority", False),
                ("scope_identifier", "lab"),
                ("order_by", ORDER_KEY),
                ("order_direction", ORDER_DIRECTION),
                ("offset", 20),
                ("limit", 10),
                ("query", "plate"),
            ],
        ),
        # Keywords in any order reach the store in its own order.
        (
            (),
            {"limit": 3, "query": "q", "order_by": "plain text", "source_id": 5, "is_synchronized": False},
            list_keywords(limit=3, query="q", order_by="plain text", is_synchronized=False),
        ),
        ((5.9,), {}, list_keywords(source_id=5)),
        ((True,), {}, list_keywords(source_id=1)),
        ((Decimal("7.8"),), {"offset": 2.5, "limit": False}, list_keywords(source_id=7, offset=2, limit=0)),
        # No range checks here: the store decides.
        ((5,), {"offset": -1, "limit": 0}, list_keywords(offset=-1, limit=0)),
        ((5,), {"order_direction": 3.5}, list_keywords(order_direction=3.5)),
    ],
)
def test_list_pelorins_passes_the_checked_arguments_as_nine_keywords(pelorins, store, args, kwargs, expected):
    store.answers["crud_pelorins.list_pelorins"] = []
    assert asyncio.run(pelorins.list_pelorins(*args, **kwargs)) == []

    (call,) = store.calls("crud_pelorins.list_pelorins")
    assert strict(call) == strict(("crud_pelorins.list_pelorins", (store.session,), expected))
    for name, value in call[2]:
        if name in ("order_by", "order_direction"):
            assert value is dict(expected)[name]  # passed on untouched


@pytest.mark.parametrize(
    "make_records, expected_records",
    [
        (list, []),
        (lambda: ["r1", "r2", "r3"], ["r1", "r2", "r3"]),
        (lambda: ("r2", "r1"), ["r2", "r1"]),
        (lambda: (f"r{n}" for n in (3, 1, 2)), ["r3", "r1", "r2"]),
        (lambda: {"only": 1}.keys(), ["only"]),
    ],
    ids=["empty", "list", "tuple", "generator", "keys-view"],
)
def test_list_pelorins_builds_one_summary_per_record_in_the_store_order_inside_the_session(
    pelorins, store, make_records, expected_records
):
    store.answers["crud_pelorins.list_pelorins"] = make_records()

    result = asyncio.run(pelorins.list_pelorins(5))

    assert type(result) is list
    assert result == [("SyncItemReadSummaryV1.model_validate", record) for record in expected_records]
    assert store.names() == [
        "get_db_session_context",
        "enter",
        "crud_pelorins.list_pelorins",
        *["SyncItemReadSummaryV1.model_validate"] * len(expected_records),
        "exit",
    ]
    assert store.exits() == [(None, None, None)]


def test_a_store_result_that_cannot_be_iterated_raises_typeerror_after_the_exit_saw_it(pelorins, store):
    store.answers["crud_pelorins.list_pelorins"] = 42

    with pytest.raises(TypeError) as raised:
        asyncio.run(pelorins.list_pelorins(5))

    assert store.names()[-1] == "exit"
    ((exc_type, exc, _),) = store.exits()
    assert exc_type is TypeError and exc is raised.value


# --- Argument rules -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, named",
    [
        (("5",), {}, "source_id"),
        ((None,), {}, "source_id"),
        ((5,), {"limit": None}, "limit"),
        ((5,), {"offset": "0"}, "offset"),
        ((5,), {"is_synchronized": 1}, "is_synchronized"),
        ((5,), {"has_priority": 0}, "has_priority"),
        ((5,), {"scope_identifier": 3}, "scope_identifier"),
        ((5,), {"query": Text("q")}, "query"),
        ((5,), {"query": b"q"}, "query"),
        # The integer conversions run first, then the other checks, each in parameter order.
        (("x",), {"offset": None, "is_synchronized": 1}, "source_id"),
        ((5,), {"is_synchronized": 1, "offset": None}, "offset"),
        ((5,), {"query": 1, "limit": "1"}, "limit"),
        ((5,), {"offset": None, "limit": None}, "offset"),
        ((5,), {"has_priority": 1, "is_synchronized": 1}, "is_synchronized"),
        ((5,), {"query": 1, "has_priority": 2}, "has_priority"),
        ((5,), {"query": 1, "scope_identifier": 1}, "scope_identifier"),
    ],
)
def test_list_pelorins_refuses_wrong_arguments_at_the_call_naming_the_first_failure(
    pelorins, store, args, kwargs, named
):
    with pytest.raises(TypeError, match=f"'{named}'"):
        pelorins.list_pelorins(*args, **kwargs)
    assert store.log == []  # no session was even asked for


def test_an_int_refusal_names_the_expected_and_the_given_type(pelorins, store):
    with pytest.raises(TypeError) as raised:
        pelorins.list_pelorins("5")
    message = str(raised.value)
    assert "'source_id'" in message and "int" in message and "str" in message


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.list_pelorins(1, None, None, None, None, None, None, 0, 100, 5),
        lambda p: p.list_pelorins(5, source=5),
        lambda p: p.list_pelorins(5, source_id=5),
        lambda p: p.list_pelorins(),
        lambda p: p.get_sync_item(7, 8),
        lambda p: p.get_sync_item(id=7),
        lambda p: p.reset_sync_item(),
        lambda p: p.prioritize_sync_item(7, sync_item_id=7),
        lambda p: p.generate_sync_item_report(7, "m", "extra"),
        lambda p: p.get_sync_item_error_report(7),
        lambda p: p.report_sync_item(7, "m", msg="m"),
    ],
    ids=[
        "ten-positional",
        "unknown-keyword",
        "given-twice",
        "missing",
        "get-surplus",
        "get-unknown-keyword",
        "reset-missing",
        "prioritize-twice",
        "generate-surplus",
        "error-report-missing",
        "report-unknown-keyword",
    ],
)
def test_wrong_argument_counts_and_keywords_are_refused_at_the_call(pelorins, store, call):
    with pytest.raises(TypeError):
        call(pelorins)
    assert store.log == []


SINGLE_ITEM_OPERATIONS = ["get_sync_item", "reset_sync_item", "prioritize_sync_item"]
REPORT_OPERATIONS = ["generate_sync_item_report", "get_sync_item_error_report", "report_sync_item"]
BAD_IDS = ["7", None, b"7"]
BAD_MESSAGES = [None, Text("m"), 3]
ITEM_REFUSALS = [
    *[(operation, (bad,), "sync_item_id") for operation in SINGLE_ITEM_OPERATIONS for bad in BAD_IDS],
    *[(operation, (bad, "m"), "sync_item_id") for operation in REPORT_OPERATIONS for bad in BAD_IDS],
    *[(operation, (7, bad), "message") for operation in REPORT_OPERATIONS for bad in BAD_MESSAGES],
    # The integer rule runs before the string rule.
    *[(operation, ("7", None), "sync_item_id") for operation in REPORT_OPERATIONS],
]


@pytest.mark.parametrize("operation, args, named", ITEM_REFUSALS)
def test_item_operations_refuse_a_wrong_id_or_message_at_the_call(pelorins, store, operation, args, named):
    with pytest.raises(TypeError, match=f"'{named}'"):
        getattr(pelorins, operation)(*args)
    assert store.log == []


# --- The single-item store calls ------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, store_call, keywords",
    [
        ("get_sync_item", "crud_pelorins.read_sync_item", []),
        (
            "reset_sync_item",
            "crud_pelorins.update_sync_item",
            [("attempts", 0), ("synchronized", False), ("has_priority", False)],
        ),
        ("prioritize_sync_item", "crud_pelorins.update_sync_item", [("has_priority", True)]),
    ],
)
@pytest.mark.parametrize("given", [7, 7.0, 7.9])
def test_single_item_operations_make_one_store_call_in_one_session(
    pelorins, store, operation, store_call, keywords, given
):
    store.answers[store_call] = "the record"

    result = asyncio.run(getattr(pelorins, operation)(given))

    assert strict(store.log) == strict(
        [
            ("get_db_session_context", (), []),
            ("enter",),
            (store_call, (store.session, 7), keywords),
            *([("SyncItemReadV1.model_validate", ("the record",), [])] if operation == "get_sync_item" else []),
            ("exit", None, None, None),
        ]
    )
    # The read hands back the model; the updates complete with None whatever the store returned.
    assert result == (("SyncItemReadV1.model_validate", "the record") if operation == "get_sync_item" else None)


def test_get_sync_item_passes_whatever_the_store_read_returned_to_the_model(pelorins, store):
    store.answers["crud_pelorins.read_sync_item"] = None  # no existence check here
    assert asyncio.run(pelorins.get_sync_item(404)) == ("SyncItemReadV1.model_validate", None)


def test_prioritizing_twice_makes_two_identical_updates(pelorins, store):
    async def twice():
        await pelorins.prioritize_sync_item(7)
        await pelorins.prioritize_sync_item(sync_item_id=7)

    asyncio.run(twice())
    updates = store.calls("crud_pelorins.update_sync_item")
    update = ("crud_pelorins.update_sync_item", (store.session, 7), [("has_priority", True)])
    assert strict(updates) == strict([update, update])
    assert store.names().count("enter") == store.names().count("exit") == 2


# --- The store session protocol --------------------------------------------------------------

SESSION_CALLS = [
    ("list_pelorins", (5,), "crud_pelorins.list_pelorins"),
    ("get_sync_item", (7,), "crud_pelorins.read_sync_item"),
    ("reset_sync_item", (7,), "crud_pelorins.update_sync_item"),
    ("prioritize_sync_item", (7,), "crud_pelorins.update_sync_item"),
    ("generate_sync_item_report", (7, "m"), "crud_pelorins.read_sync_item"),
]


@pytest.mark.parametrize("operation, args, store_call", SESSION_CALLS)
def test_a_store_error_reaches_the_exit_and_then_the_caller_unchanged(pelorins, store, operation, args, store_call):
    error = LookupError("Sync item 7 not found")
    store.answers[store_call] = error

    with pytest.raises(LookupError) as raised:
        asyncio.run(getattr(pelorins, operation)(*args))

    assert raised.value is error
    assert store.names()[-2:] == [store_call, "exit"]
    ((exc_type, exc, traceback),) = store.exits()
    assert exc_type is LookupError and exc is error and isinstance(traceback, types.TracebackType)


@pytest.mark.parametrize("operation, args, store_call", SESSION_CALLS)
def test_an_exit_that_handles_the_error_completes_with_none(pelorins, store, operation, args, store_call):
    store.answers[store_call] = RuntimeError("store broke")
    store.exit_result = 1  # any true value
    assert asyncio.run(getattr(pelorins, operation)(*args)) is None
    assert store.names()[-1] == "exit"


class EntryFails:
    async def __aenter__(self):
        raise ConnectionError("database locked")

    async def __aexit__(self, *exc_info):
        raise AssertionError("a session that was never entered is not exited")


def context_factory_fails():
    raise ConnectionError("database locked")


@pytest.mark.parametrize("make_manager", [EntryFails, context_factory_fails])
@pytest.mark.parametrize("operation, args, store_call", SESSION_CALLS)
def test_a_session_that_cannot_be_opened_fails_the_call_without_an_exit(
    pelorins, store, monkeypatch, make_manager, operation, args, store_call
):
    monkeypatch.setattr(pelorins, "get_db_session_context", make_manager)
    with pytest.raises(ConnectionError, match="database locked"):
        asyncio.run(getattr(pelorins, operation)(*args))
    assert store.log == []


def test_the_exit_result_is_ignored_on_a_normal_exit(pelorins, store):
    store.exit_result = True
    store.answers["crud_pelorins.list_pelorins"] = ["r"]
    assert asyncio.run(pelorins.list_pelorins(5)) == [("SyncItemReadSummaryV1.model_validate", "r")]


class OnlyEntry:
    async def __aenter__(self):
        raise AssertionError("entered")


class OnlyExit:
    async def __aexit__(self, *exc_info):
        raise AssertionError("exited")


class Neither:
    pass


def on_the_instance():
    # Special methods count only on the type, as with `async with`.
    manager = OnlyExit()
    manager.__aenter__ = OnlyEntry().__aenter__
    return manager


@pytest.mark.parametrize(
    "make_manager, missing",
    [(OnlyEntry, "__aexit__"), (OnlyExit, "__aenter__"), (Neither, "__aexit__"), (on_the_instance, "__aenter__")],
)
@pytest.mark.parametrize("operation, args, store_call", SESSION_CALLS)
def test_a_session_context_without_its_special_methods_raises_attributeerror_naming_it(
    pelorins, store, monkeypatch, make_manager, missing, operation, args, store_call
):
    monkeypatch.setattr(pelorins, "get_db_session_context", make_manager)
    with pytest.raises(AttributeError, match=missing):
        asyncio.run(getattr(pelorins, operation)(*args))
    assert store.log == []


@pytest.mark.parametrize("operation, args, store_call", SESSION_CALLS)
def test_nothing_runs_before_the_awaitable_is_awaited(pelorins, store, report, operation, args, store_call):
    awaitable = getattr(pelorins, operation)(*args)
    assert inspect.isawaitable(awaitable)
    assert store.log == []
    awaitable.close()
    assert store.log == []


def test_the_session_is_entered_and_left_around_suspensions_when_driven_by_hand(pelorins, store):
    """Each await of the store suspends the coroutine; the caller's values go back in."""
    store.answers["crud_pelorins.read_sync_item"] = "record"
    coroutine = pelorins.get_sync_item(7)
    suspensions = 0
    with pytest.raises(StopIteration) as finished:
        while True:
            coroutine.send(None)
            suspensions += 1
    # entry, the read, the exit: one sleep(0) each in the fakes
    assert suspensions == 3
    assert finished.value.value == ("SyncItemReadV1.model_validate", "record")
    assert store.names() == [
        "get_db_session_context",
        "enter",
        "crud_pelorins.read_sync_item",
        "SyncItemReadV1.model_validate",
        "exit",
    ]


# --- The report ---------------------------------------------------------------------------------

REPORT_KEYWORDS = [
    "message",
    "sync_item_id",
    "data_identifier",
    "dataset_uuid",
    "sync_priority",
    "has_priority",
    "attempts",
    "status",
    "last_update",
    "sync_source_name",
    "sync_source_connector",
    "sync_source_status",
    "sync_source_owner",
    "sync_source_default_scope",
    "sync_source_config_data",
    "connector_info",
    "logs",
]


def test_the_report_reads_builds_and_formats_inside_one_session_in_order(pelorins, store, report):
    text = asyncio.run(pelorins.generate_sync_item_report(7, "upload stalled"))

    assert text == "REPORT TEXT"
    session = store.session
    assert strict(store.log) == strict([
        ("get_db_session_context", (), []),
        ("enter",),
        ("crud_pelorins.read_sync_item", (session, 7), []),
        ("read", "item record", "sync_source_id"),
        ("crud_sync_sources.read_sync_source", (session, 3), []),
        ("get_sync_connectors", (), []),
        ("read", "source", "connector"),
        ("connectors.get", ("local_folder",), []),
        ("ConnectorRead.model_validate", (report.connector_entry,), []),
        ("SyncItemReadV1.model_validate", (report.record,), []),
        ("read", "template", "format"),
        ("read", "item", "id"),
        ("read", "item", "dataIdentifier"),
        ("read", "item", "datasetUUID"),
        ("read", "item", "syncPriority"),
        ("read", "item", "hasPriority"),
        ("read", "item", "attempts"),
        ("read", "item", "status"),
        ("read", "item", "last_update"),
        ("read", "item", "last_update"),
        ("read", "source", "name"),
        ("read", "source", "connector"),
        ("read", "source", "status"),
        ("read", "source", "status"),
        ("read", "source", "owner"),
        ("read", "source", "default_scope"),
        ("read", "source", "config_data"),
        ("format_connector_info", (report.connector_model,), []),
        ("read", "item", "sync_record"),
        ("format_sync_record_logs", (report.sync_record,), []),
        (
            "template.format",
            (),
            [
                ("message", "upload stalled"),
                ("sync_item_id", 99),  # the model's id, not the argument
                ("data_identifier", "plates/a.tif"),
                ("dataset_uuid", "6d3e-uuid"),
                ("sync_priority", 2.5),
                ("has_priority", False),
                ("attempts", 2),
                ("status", "error"),
                ("last_update", "2026-03-04T05:06:07"),
                ("sync_source_name", "Lab folder"),
                ("sync_source_connector", "local_folder"),
                ("sync_source_status", "active"),
                ("sync_source_owner", "ana"),
                ("sync_source_default_scope", "lab"),
                ("sync_source_config_data", {"path": "/data"}),
                ("connector_info", "CONNECTOR INFO"),
                ("logs", "LOGS"),
            ],
        ),
        ("exit", None, None, None),
    ])
    assert store.calls("template.format")[0][2][14][1] is report.source["config_data"]


@pytest.mark.parametrize(
    "item_changes, source_changes, expected",
    [
        ({"last_update": None}, {}, {"last_update": "N/A"}),
        ({"last_update": ""}, {}, {"last_update": "N/A"}),
        (
            {"last_update": datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)},
            {},
            {"last_update": "2026-01-02T03:04:05+00:00"},
        ),
        ({}, {"owner": None, "default_scope": ""}, {"sync_source_owner": "N/A", "sync_source_default_scope": "N/A"}),
        ({}, {"owner": "", "default_scope": None}, {"sync_source_owner": "N/A", "sync_source_default_scope": "N/A"}),
        ({}, {"status": "paused"}, {"sync_source_status": "paused"}),
        ({}, {"status": SyncSourceStatus.DISABLED}, {"sync_source_status": "disabled"}),
        ({}, {"status": Valueless.NOTHING}, {"sync_source_status": None}),
        ({"status": SyncItemStatus.SYNCED, "id": 0}, {}, {"status": "synced", "sync_item_id": 0}),
    ],
)
def test_report_values(pelorins, store, report, item_changes, source_changes, expected):
    report.item.update(item_changes)
    report.source.update(source_changes)

    asyncio.run(pelorins.generate_sync_item_report(7, ""))

    ((_, args, keywords),) = store.calls("template.format")
    assert args == () and [name for name, _ in keywords] == REPORT_KEYWORDS
    values = dict(keywords)
    assert values["message"] == ""
    for name, value in expected.items():
        assert values[name] == value, name


@pytest.mark.parametrize("entry", [None, {}, 0, ""])
def test_a_missing_or_falsy_connector_entry_gives_no_connector_model(pelorins, store, report, entry):
    store.answers["connectors.get"] = entry

    asyncio.run(pelorins.generate_sync_item_report(7, "m"))

    assert "ConnectorRead.model_validate" not in store.names()
    assert store.calls("format_connector_info") == [("format_connector_info", (None,), [])]


MISSING = object()


@pytest.mark.parametrize(
    "where, name, value, expected_type",
    [
        ("answers", "crud_sync_sources.read_sync_source", LookupError("gone"), LookupError),
        ("answers", "ConnectorRead.model_validate", ValueError("bad"), ValueError),
        ("answers", "SyncItemReadV1.model_validate", ValueError("bad"), ValueError),
        ("answers", "format_sync_record_logs", RuntimeError("x"), RuntimeError),
        ("answers", "template.format", KeyError("unknown_field"), KeyError),
        ("answers", "template.format", 42, TypeError),  # the text must be a string
        ("answers", "template.format", b"bytes", TypeError),
        ("item", "attempts", MISSING, AttributeError),
        ("item", "status", "plain", AttributeError),  # always read through its value
        ("source", "config_data", MISSING, AttributeError),
    ],
    ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None,
)
def test_report_errors_reach_the_exit_and_then_the_caller(pelorins, store, report, where, name, value, expected_type):
    values = {"answers": store.answers, "item": report.item, "source": report.source}[where]
    if value is MISSING:
        del values[name]
    else:
        values[name] = value

    with pytest.raises(expected_type) as raised:
        asyncio.run(pelorins.generate_sync_item_report(7, "m"))

    assert store.names()[-1] == "exit"
    ((exc_type, exc, _),) = store.exits()
    assert exc_type is expected_type and exc is raised.value
    if isinstance(value, BaseException):
        assert exc is value


def test_a_none_report_text_is_let_through(pelorins, store, report):
    store.answers["template.format"] = None
    assert asyncio.run(pelorins.generate_sync_item_report(7, "m")) is None


# --- Returning and sending the report ---------------------------------------------------------


def test_the_error_report_is_the_generated_text_and_sends_nothing(pelorins, store, sender, generated):
    assert asyncio.run(pelorins.get_sync_item_error_report(7.5, "m")) == "THE REPORT"
    assert generated.calls == [((7, "m"), {})]
    assert store.log == []


@pytest.mark.parametrize("text, accepted", [(None, True), (Text("sub"), False), (42, False), (["x"], False)])
def test_the_error_report_text_must_be_a_string_or_none(pelorins, generated, text, accepted):
    generated.text = text
    if accepted:
        assert asyncio.run(pelorins.get_sync_item_error_report(7, "m")) is text
    else:
        with pytest.raises(TypeError):
            asyncio.run(pelorins.get_sync_item_error_report(7, "m"))


def test_report_sync_item_sends_one_bug_report_with_the_generated_text(pelorins, store, sender, generated):
    assert asyncio.run(pelorins.report_sync_item(True, "m")) is None

    assert generated.calls == [((1, "m"), {})]
    bug_report = ("BugReportCreateV3",)
    assert store.log == [
        ("BugReportCreateV3", (), [("subject", "Sync Item BUG REPORT"), ("description", "THE REPORT")]),
        ("report_bug", (bug_report,), []),
    ]


def test_report_sync_item_sends_nothing_when_generating_fails(pelorins, store, sender, generated):
    generated.error = LookupError("Sync item 7 not found")
    with pytest.raises(LookupError) as raised:
        asyncio.run(pelorins.report_sync_item(7, "m"))
    assert raised.value is generated.error
    assert store.log == []


@pytest.mark.parametrize("failing", ["BugReportCreateV3", "report_bug"])
def test_errors_of_building_or_sending_the_bug_report_propagate(pelorins, store, sender, generated, failing):
    error = ConnectionError("server unreachable")
    store.answers[failing] = error
    with pytest.raises(ConnectionError) as raised:
        asyncio.run(pelorins.report_sync_item(7, "m"))
    assert raised.value is error
    assert store.names()[-1] == failing


def test_the_report_session_is_closed_before_the_bug_report_is_sent(pelorins, store, report, sender):
    assert asyncio.run(pelorins.report_sync_item(7, "m")) is None

    assert sender.sessions_open_at_send == 0
    names = store.names()
    assert names.index("exit") < names.index("BugReportCreateV3") < names.index("report_bug")
    assert names.count("enter") == 1 and names.count("report_bug") == 1
    (bug_report_call,) = store.calls("BugReportCreateV3")
    assert bug_report_call[2] == [("subject", "Sync Item BUG REPORT"), ("description", "REPORT TEXT")]


def test_error_report_and_generated_report_agree_on_the_same_store(pelorins, store, report):
    async def both():
        return (
            await pelorins.generate_sync_item_report(7, "m"),
            await pelorins.get_sync_item_error_report(7, "m"),
        )

    generated_text, error_report = asyncio.run(both())
    assert generated_text == error_report == "REPORT TEXT"
    assert store.names().count("enter") == 2  # its own session each, none of the error report's own


# --- What the module publishes ------------------------------------------------------------------

DOCS = {
    "list_pelorins": (
        "list_pelorins(int source_id: int, bool is_synchronized: Optional[bool] = None, "
        "bool has_priority: Optional[bool] = None, str scope_identifier: Optional[str] = None, "
        "str query: Optional[str] = None, order_by: Optional[SyncItemSortKey] = None, "
        "order_direction: Optional[OrderDirection] = None, int offset: int = 0, "
        "int limit: int = 100) -> List[SyncItemReadSummaryV1]\n\n"
        "List sync items using the CRUD layer with optional filters and pagination."
    ),
    "get_sync_item": (
        "get_sync_item(int sync_item_id: int) -> SyncItemReadV1\n\n"
        "Get a single sync item by id using the CRUD layer."
    ),
    "reset_sync_item": (
        "reset_sync_item(int sync_item_id: int) -> None\n\n"
        "Reset attempts and synchronized state for a sync item."
    ),
    "prioritize_sync_item": (
        "prioritize_sync_item(int sync_item_id: int) -> None\n\n"
        "Prioritize a sync item by setting its sync priority to the maximum float value."
    ),
}
REPORT_ARGS = (
    "Args:\n"
    "    sync_item_id: The ID of the sync item to report on.\n"
    "    message: A message describing the reason for the report (e.g., error description)."
)
REPORT_RETURNS = "Returns:\n    The generated report content as a string."
DOCS["generate_sync_item_report"] = (
    "generate_sync_item_report(int sync_item_id: int, str message: str) -> str\n\n"
    "Generate a detailed report for a sync item.\n\n" + REPORT_ARGS + "\n\n" + REPORT_RETURNS
)
DOCS["get_sync_item_error_report"] = (
    "get_sync_item_error_report(int sync_item_id: int, str message: str) -> str\n\n"
    "Get an error report for a sync item without sending it.\n\n"
    "This is useful when the server cannot send the report automatically,\n"
    "allowing the user to retrieve and send it manually.\n\n" + REPORT_ARGS + "\n\n" + REPORT_RETURNS
)
DOCS["report_sync_item"] = (
    "report_sync_item(int sync_item_id: int, str message: str) -> None\n\n"
    "Generate and send a detailed report for a sync item to Tellmar.\n\n" + REPORT_ARGS
)

ANNOTATIONS = {
    "list_pelorins": {
        "source_id": "int",
        "is_synchronized": "Optional[bool]",
        "has_priority": "Optional[bool]",
        "scope_identifier": "Optional[str]",
        "query": "Optional[str]",
        "order_by": "Optional[SyncItemSortKey]",
        "order_direction": "Optional[OrderDirection]",
        "offset": "int",
        "limit": "int",
        "return": "List[SyncItemReadSummaryV1]",
    },
    "get_sync_item": {"sync_item_id": "int", "return": "SyncItemReadV1"},
    "reset_sync_item": {"sync_item_id": "int", "return": "None"},
    "prioritize_sync_item": {"sync_item_id": "int", "return": "None"},
    "generate_sync_item_report": {"sync_item_id": "int", "message": "str", "return": "str"},
    "get_sync_item_error_report": {"sync_item_id": "int", "message": "str", "return": "str"},
    "report_sync_item": {"sync_item_id": "int", "message": "str", "return": "None"},
}

IMPORTED_NAMES = [
    "List",
    "Optional",
    "get_db_session_context",
    "crud_pelorins",
    "SyncItemSortKey",
    "OrderDirection",
    "crud_sync_sources",
    "get_sync_connectors",
    "report_bug",
    "BugReportCreateV3",
    "SyncItemReadV1",
    "SyncItemReadSummaryV1",
    "ConnectorRead",
    "REPORT_TEMPLATE_SYNC_ITEM",
    "format_connector_info",
    "format_sync_record_logs",
]


def test_the_module_binds_its_imports_then_its_seven_operations_in_order(pelorins):
    names = [name for name in vars(pelorins) if not name.startswith("__")]
    assert names == IMPORTED_NAMES + list(ANNOTATIONS)

    import typing

    from velkor_api.python_api.sync import utils
    from velkor_vantel.crud import pelorins as crud_module

    assert pelorins.List is typing.List and pelorins.Optional is typing.Optional
    assert pelorins.crud_pelorins is crud_module.crud_pelorins
    assert pelorins.SyncItemSortKey is crud_module.SyncItemSortKey
    assert pelorins.REPORT_TEMPLATE_SYNC_ITEM is utils.REPORT_TEMPLATE_SYNC_ITEM


@pytest.mark.parametrize("operation", list(ANNOTATIONS))
def test_each_operation_publishes_its_doc_annotations_defaults_and_signature(pelorins, operation):
    function = getattr(pelorins, operation)

    assert function.__name__ == operation
    assert function.__doc__ == DOCS[operation]
    assert function.__annotations__ == ANNOTATIONS[operation]
    assert asyncio.iscoroutinefunction(function)
    assert function._is_coroutine is asyncio.coroutines._is_coroutine

    signature = inspect.signature(function)
    parameters = [name for name in ANNOTATIONS[operation] if name != "return"]
    assert list(signature.parameters) == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert signature.return_annotation == ANNOTATIONS[operation]["return"]
    if operation == "list_pelorins":
        defaults = (None, None, None, None, None, None, 0, 100)
        assert function.__defaults__ == defaults
        assert tuple(p.default for p in list(signature.parameters.values())[1:]) == defaults
        assert signature.parameters["source_id"].default is inspect.Parameter.empty
    else:
        assert function.__defaults__ is None


# --- A failing import ------------------------------------------------------------------------

BLOCK_MODULE = """
import sys
sys.modules["velkor_api.app.schemas.sync.connectors"] = None  # the import table's eighth line
"""
DROP_NAME = """
from velkor_api.python_api.sync import utils
del utils.format_sync_record_logs  # the last name of the last line
"""
CHECK = """
before = set(sys.modules)
try:
    import velkor_api.python_api.sync.pelorins
except ImportError as error:
    print("ImportError:", error)
else:
    print("imported")
print("left in sys.modules:", "velkor_api.python_api.sync.pelorins" in sys.modules)
print("bug_report loaded:", "velkor_client.remote.endpoints.bug_report" in sys.modules)
print("utils loaded:", "velkor_api.python_api.sync.utils" in sys.modules)
"""


@pytest.mark.parametrize(
    "prepare, expected",
    [
        (
            BLOCK_MODULE,
            ["ImportError:", "left in sys.modules: False", "bug_report loaded: True", "utils loaded: False"],
        ),
        (DROP_NAME, ["ImportError: cannot import name 'format_sync_record_logs'", "left in sys.modules: False"]),
    ],
    ids=["missing-module", "missing-name"],
)
def test_a_failing_import_aborts_loading_with_importerror(prepare, expected):
    # A fresh interpreter: this process has the module loaded already.
    completed = subprocess.run(
        [sys.executable, "-c", "import sys\n" + prepare + CHECK],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )
    assert completed.returncode == 0, completed.stderr
    for fragment in expected:
        assert fragment in completed.stdout, completed.stdout
