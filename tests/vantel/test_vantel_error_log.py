"""The sync-status error log: paging, acknowledging one record, acknowledging all."""

import asyncio
import types
from datetime import datetime, timezone
from decimal import Decimal
from fractions import Fraction

import pytest

from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_api.app.schemas.sync.sync_status import SyncStatusErrors


def error_record(id, viewed=False):
    return types.SimpleNamespace(
        id=id,
        timestamp=datetime(2024, 1, id, tzinfo=timezone.utc),
        message=f"error {id}",
        source=None,
        viewed=viewed,
    )


@pytest.mark.parametrize(
    "args, kwargs, skip, limit, viewed",
    [
        ((), {}, 0, 10, None),
        ((5,), {}, 0, 5, None),
        ((), {"viewed": False}, 0, 10, False),
        ((3, 4, True), {}, 4, 3, True),
        ((), {"viewed": True, "skip": 7, "limit": 1}, 7, 1, True),
        ((), {"limit": 2.5}, 0, 2, None),  # converted with int(): truncated toward zero
        ((-2.5,), {"skip": Fraction(7, 2)}, 3, -2, None),
        ((Decimal("9.9"),), {}, 0, 9, None),
        ((True, False), {}, 0, 1, None),  # booleans become the integers 1 and 0
        ((2**70,), {}, 0, 2**70, None),
    ],
)
def test_get_sync_errors_passes_skip_and_limit_by_position_and_viewed_by_keyword(
    fake, vantel, args, kwargs, skip, limit, viewed
):
    fake.store.read_sync_status_errors.result = []
    assert asyncio.run(vantel.get_sync_errors(*args, **kwargs)) == []
    ((name, store_args, store_kwargs),) = [entry for entry in fake.log if entry[0] == "read_sync_status_errors"]
    assert store_args == ("db1", skip, limit) and list(store_kwargs) == ["viewed"]
    assert [type(value) for value in store_args[1:]] == [int, int]
    assert store_kwargs["viewed"] is viewed


def test_get_sync_errors_validates_each_record_in_order_inside_the_session(fake, vantel, monkeypatch):
    records = [error_record(3), error_record(1, viewed=True), error_record(2)]
    # Any iterable will do: the list is built from it while the session is open.
    fake.store.read_sync_status_errors.result = (record for record in records)

    class RecordingModel:
        @staticmethod
        def model_validate(*args, **kwargs):
            fake.log.append(("model_validate", args, kwargs))
            return ("model", args[0].id)

    monkeypatch.setattr(vantel, "SyncStatusErrors", RecordingModel)
    result = asyncio.run(vantel.get_sync_errors())

    assert result == [("model", 3), ("model", 1), ("model", 2)]
    assert type(result) is list
    assert fake.log[2:] == [
        ("read_sync_status_errors", ("db1", 0, 10), {"viewed": None}),
        *[("model_validate", (record,), {}) for record in records],
        ("exit", "db1", None),
    ]


def test_get_sync_errors_returns_schema_models(fake, vantel):
    records = [error_record(2, viewed=True), error_record(1)]
    fake.store.read_sync_status_errors.result = records
    result = asyncio.run(vantel.get_sync_errors(viewed=None))
    assert result == [SyncStatusErrors.model_validate(record) for record in records]


@pytest.mark.parametrize(
    "args, kwargs, error_id, viewed",
    [
        ((3, 1), {}, 3, True),
        ((3, ""), {}, 3, False),
        ((3, None), {}, 3, False),
        ((3, [0]), {}, 3, True),
        ((3.9, True), {}, 3, True),
        ((True, False), {}, 1, False),
        ((), {"viewed": 0, "error_id": 8}, 8, False),
    ],
)
def test_set_viewed_sends_an_integer_id_and_a_boolean_by_position(fake, vantel, args, kwargs, error_id, viewed):
    fake.store.set_sync_status_error_viewed.result = error_record(error_id, viewed=viewed)
    result = asyncio.run(vantel.set_sync_status_error_viewed(*args, **kwargs))
    assert result == SyncStatusErrors.model_validate(fake.store.set_sync_status_error_viewed.result)
    assert fake.log == [
        ("open", "db1"),
        ("enter", "db1"),
        ("set_sync_status_error_viewed", ("db1", error_id, viewed), {}),
        ("exit", "db1", None),
    ]
    sent = fake.log[2][1]
    assert type(sent[1]) is int and sent[2] is viewed


def test_set_viewed_on_an_unknown_record_exits_the_session_with_the_store_error(fake, vantel):
    missing = SyncStatusErrorRecordNotFoundError("Sync-status error record 99 not found")
    fake.store.set_sync_status_error_viewed.error = missing
    with pytest.raises(SyncStatusErrorRecordNotFoundError) as raised:
        asyncio.run(vantel.set_sync_status_error_viewed(99, True))
    assert raised.value is missing
    assert fake.sessions.opened[0].exit_args[:2] == (SyncStatusErrorRecordNotFoundError, missing)


@pytest.mark.parametrize(
    "count, expected",
    [(4, 4), (0, 0), (None, None), (2.0, 2), (2.9, 2), (True, 1), (Fraction(7, 2), 3)],
)
def test_mark_all_returns_the_store_count_as_an_integer(fake, vantel, count, expected):
    fake.store.mark_all_sync_status_errors_viewed.result = count
    result = asyncio.run(vantel.mark_all_sync_status_errors_viewed())
    assert result == expected and type(result) is type(expected)
    assert fake.log == [
        ("open", "db1"),
        ("enter", "db1"),
        ("mark_all_sync_status_errors_viewed", ("db1",), {}),
        ("exit", "db1", None),
    ]


@pytest.mark.parametrize("count", ["3", [3], object()])
def test_mark_all_refuses_a_count_that_is_no_number_inside_the_session(fake, vantel, count):
    fake.store.mark_all_sync_status_errors_viewed.result = count
    with pytest.raises(TypeError, match=f"^Expected int, got {type(count).__name__}$"):
        asyncio.run(vantel.mark_all_sync_status_errors_viewed())
    assert fake.log[-1] == ("exit", "db1", TypeError)
