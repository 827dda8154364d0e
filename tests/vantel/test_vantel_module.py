"""The vantel module as the host sees it: its bindings at import, its operations'
introspection, and how a call binds its arguments before any work is done."""

import asyncio
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

# The outside imports, in the order the module performs them.
BINDING_TABLE = [
    ("typing", ["List", "Optional"]),
    ("velkor_vantel.db", ["get_db_session_context"]),
    ("velkor_vantel.crud.sync_status", ["crud_sync_status"]),
    ("velkor_vantel.models.enums", ["SyncLoopStatus"]),
    (
        "velkor_api.app.schemas.sync.sync_status",
        ["SyncStatusErrors", "SyncStatusReadV1", "ServiceStatus", "SyncAgentStatus"],
    ),
    (
        "velkor_api.app.exceptions.sync.vantel_handler",
        ["SyncAgentNotInstalledError", "SyncAgentAlreadyRunningError", "SyncAgentAlreadyStoppedError"],
    ),
    ("velkor_api.python_api.sync.utils", ["REPORT_TEMPLATE_VANTEL", "format_sync_source_errors"]),
    ("velkor_client.remote.endpoints.bug_report", ["report_bug", "BugReportCreateV3"]),
    ("velkor_service_manager.services", ["vantel", "sync_api"]),
    ("velkor_service_manager", ["ServiceManager"]),
    ("velkor_service_manager.status", ["InstallationStatus", "EnablementStatus", "RunningStatus"]),
]

REPORT_ARG = "    message: A message describing the reason for the report (e.g., error description)."
REPORT_RETURNS = "Returns:\n    The generated report content as a string."

# name, coroutine?, signature as inspect shows it, first line of the doc, summary after the blank line
OPERATIONS = [
    ("_get_service_status_safe", False, "(service_module) -> 'ServiceStatus'",
     "_get_service_status_safe(service_module) -> ServiceStatus", None),
    ("_create_response", False, "(status_model) -> 'SyncStatusReadV1'",
     "_create_response(status_model) -> SyncStatusReadV1", None),
    ("start_vantel", True, "() -> 'SyncStatusReadV1'", "start_vantel() -> SyncStatusReadV1", None),
    ("stop_vantel", True, "() -> 'SyncStatusReadV1'", "stop_vantel() -> SyncStatusReadV1", None),
    ("get_sync_status", True, "() -> 'SyncStatusReadV1'", "get_sync_status() -> SyncStatusReadV1", None),
    ("get_sync_errors", True,
     "(limit: 'int' = 10, skip: 'int' = 0, viewed: 'Optional[bool]' = None) -> 'List[SyncStatusErrors]'",
     "get_sync_errors(int limit: int = 10, int skip: int = 0, bool viewed: Optional[bool] = None)"
     " -> List[SyncStatusErrors]",
     "Read error-log records for the sync agent."),
    ("set_sync_status_error_viewed", True, "(error_id: 'int', viewed: 'bool') -> 'SyncStatusErrors'",
     "set_sync_status_error_viewed(int error_id: int, bool viewed: bool) -> SyncStatusErrors",
     "Set the viewed flag on a single sync-status error record."),
    ("mark_all_sync_status_errors_viewed", True, "() -> 'int'", "mark_all_sync_status_errors_viewed() -> int",
     "Mark every sync-status error as viewed. Returns the number flipped."),
    ("generate_vantel_report", True, "(message: 'str') -> 'str'",
     "generate_vantel_report(str message: str) -> str", "Generate a detailed report for the sync agent."),
    ("get_vantel_error_report", True, "(message: 'str') -> 'str'",
     "get_vantel_error_report(str message: str) -> str",
     "Get an error report for the sync agent without sending it."),
    ("report_vantel", True, "(message: 'str') -> 'None'", "report_vantel(str message: str) -> None",
     "Generate and send a detailed report for the sync agent to Tellmar."),
]
OPERATION_NAMES = [row[0] for row in OPERATIONS]
COROUTINE_NAMES = [row[0] for row in OPERATIONS if row[1]]


def run_python(code, *args):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True, timeout=120
    )


# --- Binding at import ---------------------------------------------------------------


def test_outside_names_are_read_in_table_order_and_bound_as_they_are():
    # Each outside module is replaced by a proxy that records which names are read from it.
    result = run_python(
        """
        import importlib, json, sys, types

        table = json.loads(sys.argv[1])
        reads = []

        class Recording(types.ModuleType):
            def __init__(self, real):
                super().__init__(real.__name__)
                object.__setattr__(self, "_real", real)

            def __getattribute__(self, name):
                real = object.__getattribute__(self, "_real")
                if not name.startswith("_") and [real.__name__, name] not in reads:
                    reads.append([real.__name__, name])
                return getattr(real, name)

        reals = {name: importlib.import_module(name) for name, _ in table}
        for name, real in reals.items():
            sys.modules[name] = Recording(real)
        import velkor_api.python_api.sync.vantel as vantel

        same = all(getattr(vantel, n) is getattr(reals[m], n) for m, names in table for n in names)
        print(json.dumps({"reads": reads, "same": same}))
        """,
        json.dumps(BINDING_TABLE),
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["reads"] == [[module, name] for module, names in BINDING_TABLE for name in names]
    assert outcome["same"] is True


@pytest.mark.parametrize(
    "breakage, error_type, message",
    [
        ("sys.modules['velkor_client.remote.endpoints.bug_report'] = None", "ModuleNotFoundError",
         "velkor_client.remote.endpoints.bug_report"),
        ("del sys.modules['velkor_service_manager.status'].RunningStatus", "ImportError",
         "cannot import name 'RunningStatus' from 'velkor_service_manager.status'"),
        ("del sys.modules['velkor_vantel.db'].get_db_session_context", "ImportError",
         "cannot import name 'get_db_session_context' from 'velkor_vantel.db'"),
    ],
)
def test_a_failed_outside_import_leaves_no_module(breakage, error_type, message):
    result = run_python(
        f"""
        import importlib, json, sys
        for name in {[name for name, _ in BINDING_TABLE]!r}:
            importlib.import_module(name)
        {breakage}
        import velkor_api.python_api.sync as package
        try:
            import velkor_api.python_api.sync.vantel
            outcome = {{"error": None}}
        except ImportError as error:
            outcome = {{"error": type(error).__name__, "message": str(error)}}
        outcome["in_sys_modules"] = "velkor_api.python_api.sync.vantel" in sys.modules
        outcome["on_package"] = hasattr(package, "vantel")
        print(json.dumps(outcome))
        """
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["error"] == error_type and message in outcome["message"]
    assert (outcome["in_sys_modules"], outcome["on_package"]) == (False, False)


def test_operations_are_bound_after_the_imports_in_their_order(vantel):
    expected = [name for _, names in BINDING_TABLE for name in names] + OPERATION_NAMES
    # The namespace's order as a fresh import leaves it (tests here rebind attributes).
    result = run_python(
        """
        import json
        import velkor_api.python_api.sync.vantel as module
        print(json.dumps(list(vars(module))))
        """
    )
    assert result.returncode == 0, result.stderr
    # `vantel` (the service module) is also this module's short name: keep the first binding only.
    bound = [name for name in json.loads(result.stdout) if name in expected]
    assert bound == expected
    assert all(getattr(vantel, name).__module__ == vantel.__name__ for name in OPERATION_NAMES)


# --- Introspection -------------------------------------------------------------------


@pytest.mark.parametrize("name, is_coroutine, signature, first_line, summary", OPERATIONS)
def test_introspection(vantel, name, is_coroutine, signature, first_line, summary):
    function = getattr(vantel, name)
    assert function.__name__ == name
    assert str(inspect.signature(function)) == signature
    lines = function.__doc__.split("\n")
    assert lines[0] == first_line
    if summary is not None:
        assert lines[1:3] == ["", summary]
    assert asyncio.iscoroutinefunction(function) is is_coroutine
    assert inspect.iscoroutinefunction(function) is is_coroutine
    if is_coroutine:
        assert function._is_coroutine is asyncio.coroutines._is_coroutine


@pytest.mark.parametrize(
    "name, annotations, defaults",
    [
        ("_get_service_status_safe", {"return": "ServiceStatus"}, None),
        ("_create_response", {"return": "SyncStatusReadV1"}, None),
        ("start_vantel", {"return": "SyncStatusReadV1"}, None),
        ("get_sync_errors",
         {"limit": "int", "skip": "int", "viewed": "Optional[bool]", "return": "List[SyncStatusErrors]"},
         (10, 0, None)),
        ("set_sync_status_error_viewed", {"error_id": "int", "viewed": "bool", "return": "SyncStatusErrors"},
         None),
        ("mark_all_sync_status_errors_viewed", {"return": "int"}, None),
        ("generate_vantel_report", {"message": "str", "return": "str"}, None),
        ("report_vantel", {"message": "str", "return": "None"}, None),
    ],
)
def test_annotations_and_defaults(vantel, name, annotations, defaults):
    function = getattr(vantel, name)
    assert function.__annotations__ == annotations
    assert function.__defaults__ == defaults


def test_documentation_sections(vantel):
    for name in ("generate_vantel_report", "get_vantel_error_report", "report_vantel"):
        assert "\nArgs:\n" + REPORT_ARG in getattr(vantel, name).__doc__
    assert vantel.generate_vantel_report.__doc__.endswith("\n\n" + REPORT_RETURNS)
    assert vantel.get_vantel_error_report.__doc__.endswith("\n\n" + REPORT_RETURNS)
    assert "Returns:" not in vantel.report_vantel.__doc__
    assert (
        "\n\nThis is useful when the server cannot send the report automatically,\n"
        "allowing the user to retrieve and send it manually.\n\n"
    ) in vantel.get_vantel_error_report.__doc__
    errors_doc = vantel.get_sync_errors.__doc__
    for parameter in ("limit", "skip", "viewed"):
        assert f"\n    {parameter}: " in errors_doc
    assert "SyncStatusErrorRecordNotFoundError" in vantel.set_sync_status_error_viewed.__doc__


# --- Calls: arguments are bound and checked at the call, the body runs when awaited -------


class StrSubclass(str):
    pass


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "name, args, kwargs, error, words",
    [
        ("get_sync_status", (1,), {}, TypeError, "takes 0 positional arguments but 1 was given"),
        ("start_vantel", (True,), {}, TypeError, "start_vantel() takes 0 positional"),
        ("stop_vantel", (), {"x": 1}, TypeError, "unexpected keyword argument 'x'"),
        ("mark_all_sync_status_errors_viewed", (None,), {}, TypeError, "takes 0 positional"),
        ("get_sync_errors", (), {"limit": "10"}, TypeError, "'limit' has incorrect type (expected int, got str)"),
        ("get_sync_errors", (), {"skip": None}, TypeError, "'skip' has incorrect type (expected int, got NoneType)"),
        ("get_sync_errors", (), {"viewed": 0}, TypeError, "'viewed' has incorrect type (expected bool, got int)"),
        ("get_sync_errors", (), {"viewed": "yes"}, TypeError, "'viewed' has incorrect type (expected bool"),
        # limit is checked first, then skip, then viewed
        ("get_sync_errors", ("a", "b", 1), {}, TypeError, "'limit'"),
        ("get_sync_errors", (1, "b", 1), {}, TypeError, "'skip'"),
        ("get_sync_errors", (1, 2, None, 4), {}, TypeError, "takes from 0 to 3 positional arguments but 4"),
        ("get_sync_errors", (5,), {"limit": 5}, TypeError, "multiple values for argument 'limit'"),
        ("get_sync_errors", (), {"page": 1}, TypeError, "unexpected keyword argument 'page'"),
        ("get_sync_errors", (float("nan"),), {}, ValueError, "cannot convert float NaN to integer"),
        ("get_sync_errors", (float("inf"),), {}, OverflowError, "cannot convert float infinity"),
        ("set_sync_status_error_viewed", ("3", True), {}, TypeError, "'error_id' has incorrect type"),
        ("set_sync_status_error_viewed", (3,), {}, TypeError, "missing 1 required positional argument: 'viewed'"),
        ("set_sync_status_error_viewed", (3, Untruthful()), {}, ZeroDivisionError, "no truth"),
        ("generate_vantel_report", (None,), {}, TypeError, "'message' has incorrect type (expected str"),
        ("get_vantel_error_report", (StrSubclass("x"),), {}, TypeError, "got StrSubclass"),
        ("report_vantel", (b"x",), {}, TypeError, "'message' has incorrect type (expected str, got bytes)"),
        ("report_vantel", (), {}, TypeError, "missing 1 required positional argument: 'message'"),
        ("_get_service_status_safe", (), {}, TypeError, "missing 1 required positional argument"),
        ("_create_response", (1, 2), {}, TypeError, "takes 1 positional argument but 2 were given"),
    ],
)
def test_refused_calls_raise_at_the_call_and_touch_nothing(fake, vantel, name, args, kwargs, error, words):
    with pytest.raises(error) as raised:
        getattr(vantel, name)(*args, **kwargs)  # raises here: no coroutine object exists to await
    assert words in str(raised.value)
    assert fake.log == []


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("start_vantel", (), {}),
        ("stop_vantel", (), {}),
        ("get_sync_status", (), {}),
        ("get_sync_errors", (), {"viewed": True}),
        ("set_sync_status_error_viewed", (1,), {"viewed": False}),
        ("mark_all_sync_status_errors_viewed", (), {}),
        ("generate_vantel_report", (), {"message": "x"}),
        ("get_vantel_error_report", ("x",), {}),
        ("report_vantel", ("x",), {}),
    ],
)
def test_nothing_runs_before_the_await(fake, vantel, name, args, kwargs):
    # Any step of a body would show in the log: the service queries and the sessions are fakes.
    coroutine = getattr(vantel, name)(*args, **kwargs)
    assert inspect.isawaitable(coroutine)
    assert fake.log == []
    coroutine.close()  # never started, so closing runs nothing either
    assert fake.log == []
