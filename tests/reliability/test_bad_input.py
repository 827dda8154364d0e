"""Every public operation of the four modules against a table of awkward arguments.

Each pair (operation, argument) either follows the argument rule of the operation's
parameter, refused or converted at the call before anything runs, or, once accepted,
ends in a result or in a clear error of the component that judged it (the store, the
client, the server). In every case nothing changes: not the store's rows, not the
client's local database or token cache, not the server's tokens, not the log files;
and no store session is left open. The store is seeded with ids that none of the
arguments can reach, so even an accepted bogus id changes nothing.
"""

from __future__ import annotations

import asyncio
import inspect
import math
import re
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest
from sqlalchemy.exc import OperationalError

from reliability_support import (
    ITEM_IDS,
    SOURCE_ID,
    UNVIEWED_ERROR_ID,
    VIEWED_ERROR_ID,
    BadBool,
    BadIndex,
    BadInt,
    Boom,
    IntSubclass,
    StrSubclass,
    dump_client_database,
    dump_store,
    seed_store,
)
from velkor_api.app.exceptions.auth.local.kestrins_handler import TokenNotFoundError, UserAlreadyHasTokenError
from velkor_api.app.exceptions.sync.vantel_handler import SyncStatusErrorRecordNotFoundError
from velkor_api.app.schemas.sync.sync_status import ServiceStatus
from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel
from velkor_client.exceptions import RemoteServerError
from velkor_client.remote.kestrins import TOKEN_CACHE
from velkor_vantel.db import open_session_count

# --- Arguments -------------------------------------------------------------------------------

# What the argument rule of a parameter makes of an argument:
ACCEPTED = "accepted"  # passes the check (perhaps converted) and the operation runs
REFUSED = "refused"  # TypeError naming the parameter and the expected type, at the call
# ... or an exception class: the conversion's own error, raised at the call.

# Rules: "int", "bool", "Optional[bool]", "str", "Optional[str]", "unchecked", and "no
# parameters" for operations that take none (any argument is refused at the call).
RULES = ("int", "bool", "Optional[bool]", "str", "Optional[str]")

TEN_MEGABYTES = "x" * (10 * 1024 * 1024)


@dataclass(frozen=True)
class Argument:
    name: str
    make: Callable[[], Any]
    # One outcome per rule, in the order of RULES.
    outcomes: tuple[Any, Any, Any, Any, Any]

    def outcome(self, rule: str) -> Any:
        if rule == "unchecked":
            return ACCEPTED
        return self.outcomes[RULES.index(rule)]


A, R = ACCEPTED, REFUSED
ARGUMENTS = [
    #         name             value                          int            bool  Optional[bool]  str  Optional[str]
    Argument("None", lambda: None, (R, A, A, R, A)),
    Argument("True", lambda: True, (A, A, A, R, R)),
    Argument("False", lambda: False, (A, A, A, R, R)),
    Argument("int subclass", lambda: IntSubclass(5), (A, A, R, R, R)),
    Argument("float 2.7", lambda: 2.7, (A, A, R, R, R)),
    Argument("float -0.5", lambda: -0.5, (A, A, R, R, R)),
    Argument("NaN", lambda: math.nan, (ValueError, A, R, R, R)),
    Argument("infinity", lambda: math.inf, (OverflowError, A, R, R, R)),
    Argument("-infinity", lambda: -math.inf, (OverflowError, A, R, R, R)),
    Argument("2**64", lambda: 2**64, (A, A, R, R, R)),
    Argument("-2**63-1", lambda: -(2**63) - 1, (A, A, R, R, R)),
    Argument("10**30", lambda: 10**30, (A, A, R, R, R)),
    Argument("complex", lambda: 1j, (TypeError, A, R, R, R)),
    Argument("str '7'", lambda: "7", (R, A, R, A, A)),
    Argument("empty str", lambda: "", (R, A, R, A, A)),
    Argument("str subclass", lambda: StrSubclass("7"), (R, A, R, R, R)),
    Argument("bytes", lambda: b"7", (R, A, R, R, R)),
    Argument("10 MB str", lambda: TEN_MEGABYTES, (R, A, R, A, A)),
    Argument("NUL in str", lambda: "a\x00b", (R, A, R, A, A)),
    Argument("lone surrogate", lambda: "\ud800", (R, A, R, A, A)),
    Argument("failing __index__", BadIndex, (Boom, A, R, R, R)),
    Argument("failing __int__", BadInt, (Boom, A, R, R, R)),
    Argument("failing __bool__", BadBool, (R, Boom, R, R, R)),
    Argument("list", lambda: [1], (R, A, R, R, R)),
    Argument("object", object, (R, A, R, R, R)),
]
EXPECTED_TYPE = {"int": "int", "bool": "bool", "Optional[bool]": "bool", "str": "str", "Optional[str]": "str"}


# --- Operations ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Operation:
    name: str  # module.function, then the parameter
    parameter: str | None  # None: the operation takes no arguments
    rule: str
    call: Callable[[Any], Any]  # calls the operation with the argument in place of the parameter
    # The clear errors an accepted argument may end in (the store's, the client's, the server's).
    errors: tuple[type[BaseException], ...] = ()
    check_result: Callable[[Any], None] = field(default=lambda result: None)


def viewed_target(value: Any) -> int:
    # The record whose flag already has the value's truth, so that setting it changes nothing.
    try:
        return VIEWED_ERROR_ID if value else UNVIEWED_ERROR_ID
    except Boom:
        return VIEWED_ERROR_ID


def reads_as_not_installed(result: Any) -> None:
    # Whatever it is given, the helper never raises an Exception: a service it cannot read is not installed.
    assert result is ServiceStatus.NOT_INSTALLED


def no_argument_operations(module: Any, names: list[str]) -> list[Operation]:
    return [
        Operation(f"{module.__name__.rsplit('.', 1)[1]}.{name}", None, "no parameters", getattr(module, name).__call__)
        for name in names
    ]


# Errors the store raises for ids it does not know, values out of its range, values it refuses.
STORE_ERRORS = (LookupError, SyncStatusErrorRecordNotFoundError, OverflowError, ValueError)
ITEM = ITEM_IDS[2]

OPERATIONS = [
    # vantel
    *no_argument_operations(
        vantel, ["get_sync_status", "start_vantel", "stop_vantel", "mark_all_sync_status_errors_viewed"]
    ),
    Operation("vantel.get_sync_errors", "limit", "int", lambda v: vantel.get_sync_errors(limit=v), STORE_ERRORS),
    Operation("vantel.get_sync_errors", "skip", "int", lambda v: vantel.get_sync_errors(10, v), STORE_ERRORS),
    Operation("vantel.get_sync_errors", "viewed", "Optional[bool]", lambda v: vantel.get_sync_errors(viewed=v)),
    Operation(
        "vantel.set_sync_status_error_viewed",
        "error_id",
        "int",
        lambda v: vantel.set_sync_status_error_viewed(v, True),
        STORE_ERRORS,
    ),
    Operation(
        "vantel.set_sync_status_error_viewed",
        "viewed",
        "bool",
        lambda v: vantel.set_sync_status_error_viewed(viewed_target(v), v),
    ),
    Operation("vantel.generate_vantel_report", "message", "str", lambda v: vantel.generate_vantel_report(v)),
    Operation("vantel.get_vantel_error_report", "message", "str", lambda v: vantel.get_vantel_error_report(message=v)),
    # The server refuses a body over 1 MB with 413.
    Operation("vantel.report_vantel", "message", "str", lambda v: vantel.report_vantel(v), (RemoteServerError,)),
    Operation(
        "vantel._get_service_status_safe",
        "service_module",
        "unchecked",
        lambda v: vantel._get_service_status_safe(v),
        check_result=reads_as_not_installed,
    ),
    Operation("vantel._create_response", "status_model", "unchecked", lambda v: vantel._create_response(v), (AttributeError,)),
    # pelorins
    Operation("pelorins.list_pelorins", "source_id", "int", lambda v: pelorins.list_pelorins(v), STORE_ERRORS),
    *[
        Operation(
            "pelorins.list_pelorins",
            name,
            rule,
            lambda v, name=name: pelorins.list_pelorins(SOURCE_ID, **{name: v}),
            # SQLite refuses a LIKE pattern over 50,000 bytes; text with a lone surrogate cannot be encoded.
            STORE_ERRORS + (OperationalError,),
        )
        for name, rule in [
            ("is_synchronized", "Optional[bool]"),
            ("has_priority", "Optional[bool]"),
            ("scope_identifier", "Optional[str]"),
            ("query", "Optional[str]"),
            ("offset", "int"),
            ("limit", "int"),
        ]
    ],
    # Passed on untested; the store tests a direction's truth first, so an object failing that test fails there.
    *[
        Operation(
            "pelorins.list_pelorins",
            name,
            "unchecked",
            lambda v, name=name: pelorins.list_pelorins(SOURCE_ID, **{name: v}),
            (ValueError, Boom),
        )
        for name in ["order_by", "order_direction"]
    ],
    *[
        Operation(f"pelorins.{name}", "sync_item_id", "int", lambda v, name=name: getattr(pelorins, name)(v), STORE_ERRORS)
        for name in ["get_sync_item", "reset_sync_item", "prioritize_sync_item"]
    ],
    *[
        Operation(
            f"pelorins.{name}",
            "sync_item_id",
            "int",
            lambda v, name=name: getattr(pelorins, name)(v, "message"),
            STORE_ERRORS,
        )
        for name in ["generate_sync_item_report", "get_sync_item_error_report", "report_sync_item"]
    ],
    *[
        Operation(
            f"pelorins.{name}",
            "message",
            "str",
            lambda v, name=name: getattr(pelorins, name)(ITEM, message=v),
            (RemoteServerError,),
        )
        for name in ["generate_sync_item_report", "get_sync_item_error_report", "report_sync_item"]
    ],
    # kestrins: the logged-in user already holds a token, so a creation is refused before the server is asked.
    *no_argument_operations(kestrins, ["list_kestrins"]),
    Operation(
        "kestrins.create_api_token",
        "name",
        "Optional[str]",
        lambda v: kestrins.create_api_token(v),
        (UserAlreadyHasTokenError,),
    ),
    Operation(
        "kestrins.delete_api_token", "api_key_uid", "str", lambda v: kestrins.delete_api_token(v), (TokenNotFoundError,)
    ),
    Operation(
        "kestrins.check_api_token",
        "api_key_uid",
        "str",
        lambda v: kestrins.check_api_token(api_key_uid=v),
        (TokenNotFoundError,),
    ),
    # logs: the service is only a key of the file-name table; a maxlen past the C range is the deque's error.
    Operation(
        "logs.get_recent_log_lines",
        "service",
        "unchecked",
        lambda v: logs.get_recent_log_lines(v, 3),
        (KeyError, TypeError),
    ),
    Operation(
        "logs.get_recent_log_lines",
        "n",
        "int",
        lambda v: logs.get_recent_log_lines(logs.LogService.api, v),
        (OverflowError,),
    ),
]


# --- The world they run in ---------------------------------------------------------------------


@dataclass
class World:
    home: Any
    server: Any
    log_files: list[Any]

    def snapshot(self) -> dict[str, Any]:
        return {
            "store": dump_store(),
            "client database": dump_client_database(),
            "token cache": {user: info.model_dump() for user, info in TOKEN_CACHE.items()},
            "server tokens": sorted(token.uid for token in self.server.tokens),
            "log files": {path.name: path.read_bytes() for path in self.log_files},
        }


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """One home for the whole table: nothing in it may change, so the table shares it."""
    from velkor_client.local.database import dispose_engines
    from velkor_client.settings.folders import get_log_dir
    from velkor_client.remote.endpoints.auth import login
    from velkor_server import DEFAULT_DEMO_USER, RemoteServer

    home = tmp_path_factory.mktemp("bad-input-home")
    with pytest.MonkeyPatch.context() as patch, RemoteServer() as server:
        patch.setenv("VELKOR_HOME", str(home))
        asyncio.run(seed_store())
        login(server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
        asyncio.run(kestrins.create_api_token("the one token"))
        log_dir = get_log_dir()
        current = log_dir / "api.log"
        backup = log_dir / "api.log.1"
        backup.write_text("2026-01-01 00:00:00,000 INFO first\n", encoding="utf-8")
        current.write_text("2026-01-01 00:00:01,000 ERROR second\nTraceback line\n", encoding="utf-8")
        try:
            yield World(home, server, [current, backup])
        finally:
            TOKEN_CACHE.clear()
            dispose_engines()


@pytest.fixture(autouse=True)
def in_world_home(velkor_home, world, monkeypatch):
    monkeypatch.setenv("VELKOR_HOME", str(world.home))


# --- The table ---------------------------------------------------------------------------------


def run(result: Any) -> Any:
    return asyncio.run(result) if inspect.isawaitable(result) else result


@pytest.mark.parametrize("argument", ARGUMENTS, ids=lambda argument: argument.name)
@pytest.mark.parametrize("operation", OPERATIONS, ids=lambda op: f"{op.name}({op.parameter or ''})")
def test_argument_is_refused_at_the_call_or_ends_cleanly_and_changes_nothing(world, operation, argument):
    value = argument.make()
    before = world.snapshot()

    if operation.parameter is None:
        short_name = operation.name.split(".")[1]
        with pytest.raises(TypeError, match=rf"^{short_name}\(\) takes 0 positional arguments but 1 was given$"):
            operation.call(value)
    else:
        outcome = argument.outcome(operation.rule)
        if outcome is REFUSED:
            expected = EXPECTED_TYPE[operation.rule]
            message = (
                f"Argument '{operation.parameter}' has incorrect type "
                f"(expected {expected}, got {type(value).__name__})"
            )
            # Refused by the call itself: no coroutine is made, nothing runs.
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                operation.call(value)
        elif outcome is ACCEPTED:
            try:
                result = run(operation.call(value))
            except operation.errors:
                pass
            else:
                operation.check_result(result)
        else:
            # The conversion's own error, raised by the call before anything runs.
            with pytest.raises(outcome):
                operation.call(value)

    assert open_session_count() == 0
    after = world.snapshot()
    assert after == before
