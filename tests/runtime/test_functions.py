"""Function objects: calls, argument errors and introspection as the host reports them."""

import asyncio
import inspect

import pytest

from velkor_api.python_api.sync import vantel


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vantel.get_sync_status(1), r"get_sync_status\(\) takes 0 positional arguments but 1 was given"),
        (lambda: vantel.get_sync_status(x=1), r"get_sync_status\(\) got an unexpected keyword argument 'x'"),
        (lambda: vantel._create_response(), r"_create_response\(\) missing 1 required positional argument: 'status_model'"),
        (lambda: vantel._create_response(1, 2), r"_create_response\(\) takes 1 positional argument but 2 were given"),
        (lambda: vantel._create_response(1, status_model=2), r"_create_response\(\) got multiple values for argument 'status_model'"),
    ],
)
def test_binding_errors_are_the_hosts(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_introspection():
    function = vantel.get_sync_status
    assert function.__name__ == function.__qualname__ == "get_sync_status"
    assert function.__module__ == "velkor_api.python_api.sync.vantel"
    assert function.__annotations__ == {"return": "SyncStatusReadV1"}
    assert function.__defaults__ is None
    assert function._is_coroutine is asyncio.coroutines._is_coroutine
    assert asyncio.iscoroutinefunction(function)
    assert not asyncio.iscoroutinefunction(vantel._create_response)
    assert not hasattr(vantel._create_response, "_is_coroutine")
    assert str(inspect.signature(vantel._create_response)) == "(status_model) -> 'SyncStatusReadV1'"


def test_keyword_binding_reaches_the_body(monkeypatch):
    seen = []
    monkeypatch.setattr(vantel, "_get_service_status_safe", lambda module: seen.append(module) or "state")
    monkeypatch.setattr(vantel, "ServiceStatus", type("S", (), {"RUNNING": "running"}))
    monkeypatch.setattr(vantel, "SyncAgentStatus", type("A", (), {"UNAVAILABLE": "unavailable"}))
    monkeypatch.setattr(vantel, "SyncStatusReadV1", lambda **fields: fields)
    record = type("R", (), {"sync_iteration_count": 1, "last_update": None})
    assert vantel._create_response(status_model=record)["sync_iteration_count"] == 1
    assert seen == [vantel.vantel, vantel.sync_api]


def test_an_error_of_a_plain_body_names_it_in_the_traceback():
    with pytest.raises(AttributeError) as raised:
        vantel._create_response(None)
    assert raised.traceback[-1].name == "_create_response"


def test_binding_errors_name_no_body():
    with pytest.raises(TypeError) as raised:
        vantel._create_response()
    assert all(entry.name != "_create_response" for entry in raised.traceback)


def test_unbound_name_is_a_name_error(monkeypatch):
    monkeypatch.delattr(vantel, "_get_service_status_safe")
    with pytest.raises(NameError, match="name '_get_service_status_safe' is not defined"):
        vantel._create_response(None)


def test_a_braced_keyword_list_passes_each_value_under_its_name_read_left_to_right(monkeypatch):
    reads = []

    class Record:
        def __getattr__(self, name):
            reads.append(name)
            return f"<{name}>"

    monkeypatch.setattr(vantel, "_get_service_status_safe", lambda module: f"state of {module.__name__}")
    monkeypatch.setattr(vantel, "ServiceStatus", type("S", (), {"RUNNING": "running"}))
    monkeypatch.setattr(vantel, "SyncAgentStatus", type("A", (), {"UNAVAILABLE": "unavailable"}))
    monkeypatch.setattr(vantel, "SyncStatusReadV1", lambda *args, **fields: (args, list(fields.items()), list(reads)))

    args, fields, read_before_the_call = vantel._create_response(Record())

    assert args == ()
    assert fields == [
        ("vantel_service", f"state of {vantel.vantel.__name__}"),
        ("sync_api_service", f"state of {vantel.sync_api.__name__}"),
        ("vantel_status", "unavailable"),
        ("sync_iteration_count", "<sync_iteration_count>"),
        ("last_update", "<last_update>"),
    ]
    assert read_before_the_call == ["sync_iteration_count", "last_update"]
