"""The kestrins module against recording fakes: call shapes and order, messages, the
mapping of remote failures, argument rules and introspection.

Every coroutine is driven by hand with one `send(None)`: the bodies never suspend.
"""

import asyncio
import importlib
import inspect
import re
import subprocess
import sys
from types import SimpleNamespace

import pytest
from fakes.kestrins import Call, Model, TokenRecord, World

from velkor_api.app.exceptions.auth.general_handler import NoUserLoggedInError
from velkor_api.app.exceptions.auth.local.kestrins_handler import TokenNotFoundError, UserAlreadyHasTokenError
from velkor_api.app.exceptions.general_handler import ServerOperationError, ServerUnreachableError
from velkor_client.exceptions import APIKeyInvalidException, ServerConnectionError

MODULE = "velkor_api.python_api.auth.local.kestrins"
SERVER_URL = "https://server.test"
NOT_FOUND = "No local token found with uid 'uid-1'."


def run_once(coroutine):
    """The result of a coroutine whose body must finish within its first step."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    pytest.fail("the body suspended")


def start(kestrins, world, operation):
    """A coroutine of `operation` that succeeds with the world's defaults (ada holds uid-1)."""
    if operation == "create":
        return kestrins.create_api_token()
    world.user("sub-ada", world.token("uid-1"))
    if operation == "list":
        return kestrins.list_kestrins()
    return getattr(kestrins, f"{operation}_api_token")("uid-1")


def query_calls(world, session=1):
    """The token-holder query, as the fakes log it."""
    condition = ("api_token IS NOT", None)
    return [
        Call.of("session.enter", session),
        Call.of("select", world.Users),
        Call.of("Users.api_token.isnot", None),
        Call.of("where", condition),
        Call.of("session.scalars", session, ("statement", world.Users, condition)),
        Call.of("scalars.all"),
    ]


def reads_of(world, username):
    return [call for call in world.log if call.name == "read" and call.args[0] == username]


def assert_raised_in_handler(error, caught):
    assert error.__context__ is caught
    assert error.__cause__ is None
    assert error.__suppress_context__ is False


# --- the module as a whole ---

BINDINGS = [
    ("List", "typing", "List"),
    ("get_db_session_context", "velkor_client.local.database", "get_db_session_context"),
    ("dao_api_token", "velkor_client.local.dao.api_token", "dao_api_token"),
    ("Users", "velkor_client.local.model", "Users"),
    ("generate_token_name", "velkor_client.remote.kestrins", "generate_token_name"),
    ("store_API_token", "velkor_client.remote.kestrins", "store_API_token"),
    ("test_api_token", "velkor_client.remote.kestrins", "test_api_token"),
    ("TOKEN_CACHE", "velkor_client.remote.kestrins", "TOKEN_CACHE"),
    ("api_token_create", "velkor_client.remote.endpoints.kestrins", "api_token_create"),
    ("api_token_delete", "velkor_client.remote.endpoints.kestrins", "api_token_delete"),
    ("APIKeyInfo", "velkor_client.local.models.kestrins", "APIKeyInfo"),
    ("get_user_settings", "velkor_client.settings.user_settings", "get_user_settings"),
    ("APIKeyInvalidException", "velkor_client.exceptions", "APIKeyInvalidException"),
    ("select", "sqlalchemy", "select"),
    ("APITokenCreateResponse", "velkor_api.app.schemas.auth.local.kestrins", "APITokenCreateResponse"),
    ("APITokenReadLocal", "velkor_api.app.schemas.auth.local.kestrins", "APITokenReadLocal"),
    ("APITokenCheckResponse", "velkor_api.app.schemas.auth.local.kestrins", "APITokenCheckResponse"),
    ("UserAlreadyHasTokenError", "velkor_api.app.exceptions.auth.local.kestrins_handler", "UserAlreadyHasTokenError"),
    ("TokenNotFoundError", "velkor_api.app.exceptions.auth.local.kestrins_handler", "TokenNotFoundError"),
    ("NoUserLoggedInError", "velkor_api.app.exceptions.auth.general_handler", "NoUserLoggedInError"),
    ("ServerUnreachableError", "velkor_api.app.exceptions.general_handler", "ServerUnreachableError"),
    ("ServerOperationError", "velkor_api.app.exceptions.general_handler", "ServerOperationError"),
]
OPERATIONS = ["create_api_token", "list_kestrins", "delete_api_token", "check_api_token"]


def test_imports_are_bound_in_order_then_the_operations(kestrins):
    names = [name for name in vars(kestrins) if not name.startswith("__")]
    assert names == [name for name, _, _ in BINDINGS] + OPERATIONS
    for name, module, attribute in BINDINGS:
        assert getattr(kestrins, name) is getattr(importlib.import_module(module), attribute), name


CREATE_DOC = """create_api_token(name: str | None = None) -> APITokenCreateResponse

Create a new API token for the currently logged-in user.

Calls the remote server to generate the token, then stores it locally.
Raises if the user already has a local token (must delete first).
If name is None, a descriptive name is generated (e.g. "ada@laptop (Linux) - 3f9a")."""

LIST_DOC = """list_kestrins() -> List[APITokenReadLocal]

List all locally stored API tokens (one per user who has logged in)."""

DELETE_DOC = """delete_api_token(api_key_uid: str) -> None

Delete an API token: revoke on the remote server, then remove locally.

Raises if the uid is not found in the local database.
Raises if the server cannot be reached or returns an error."""

CHECK_DOC = """check_api_token(api_key_uid: str) -> APITokenCheckResponse

Check if a locally stored API token is still valid on the remote server."""


@pytest.mark.parametrize(
    "name, annotations, defaults, doc",
    [
        ("create_api_token", {"name": "str | None", "return": "APITokenCreateResponse"}, (None,), CREATE_DOC),
        ("list_kestrins", {"return": "List[APITokenReadLocal]"}, None, LIST_DOC),
        ("delete_api_token", {"api_key_uid": "str", "return": "None"}, None, DELETE_DOC),
        ("check_api_token", {"api_key_uid": "str", "return": "APITokenCheckResponse"}, None, CHECK_DOC),
    ],
)
def test_operations_are_documented_coroutine_functions(kestrins, name, annotations, defaults, doc):
    function = getattr(kestrins, name)
    assert asyncio.iscoroutinefunction(function)
    assert function._is_coroutine is asyncio.coroutines._is_coroutine
    assert (function.__name__, function.__module__) == (name, MODULE)
    assert function.__annotations__ == annotations
    assert function.__defaults__ == defaults
    assert function.__doc__ == doc
    # The documentation opens with the published signature.
    assert doc.splitlines()[0] == name + str(inspect.signature(function)).replace("'", "")


def test_create_docstring_example_has_the_form_of_generated_names(kestrins):
    from velkor_client.remote.kestrins import generate_token_name

    form = re.compile(r"[^\s@]+@\S+ \([^()]+\) - [0-9a-f]+")
    example = re.search(r'\(e\.g\. "([^"]+)"\)\.$', kestrins.create_api_token.__doc__).group(1)
    assert form.fullmatch(example)
    assert form.fullmatch(generate_token_name())


IMPORT_BREAKERS = {
    "missing module": ("sys.modules['velkor_client.remote.endpoints.kestrins'] = None", "velkor_client.remote.endpoints.kestrins"),
    "missing name": ("import velkor_client.remote.kestrins as m; del m.TOKEN_CACHE", "TOKEN_CACHE"),
}


@pytest.mark.parametrize("breaker, named", IMPORT_BREAKERS.values(), ids=IMPORT_BREAKERS)
def test_a_failing_import_aborts_the_module_import(breaker, named):
    code = f"""
import sys
{breaker}
try:
    import {MODULE}
except ImportError as error:
    print("ImportError:", error)
    print("left behind:", "{MODULE}" in sys.modules)
else:
    print("imported")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError:") and named in lines[0]
    assert lines[1] == "left behind: False"


# --- argument rules ---


class Text(str):
    pass


BAD_CALLS = [
    ("create_api_token", (1,), {}, r"Argument 'name' has incorrect type \(expected str, got int\)"),
    ("create_api_token", (Text("laptop"),), {}, r"Argument 'name' has incorrect type"),
    ("create_api_token", (), {"name": b"laptop"}, r"Argument 'name' has incorrect type"),
    ("create_api_token", ("a", "b"), {}, r"positional argument"),
    ("create_api_token", (), {"title": "a"}, r"unexpected keyword argument 'title'"),
    ("create_api_token", ("a",), {"name": "b"}, r"multiple values for argument 'name'"),
    ("list_kestrins", (None,), {}, r"takes 0 positional arguments"),
    ("list_kestrins", (), {"name": "a"}, r"unexpected keyword argument 'name'"),
] + [
    (operation, args, kwargs, message)
    for operation in ("delete_api_token", "check_api_token")
    for args, kwargs, message in [
        ((), {}, r"missing 1 required positional argument: 'api_key_uid'"),
        ((None,), {}, r"Argument 'api_key_uid' has incorrect type \(expected str, got NoneType\)"),
        ((7,), {}, r"Argument 'api_key_uid' has incorrect type"),
        ((), {"api_key_uid": Text("uid-1")}, r"Argument 'api_key_uid' has incorrect type"),
        (("uid-1", "uid-2"), {}, r"takes 1 positional argument but 2 were given"),
        ((), {"uid": "uid-1"}, r"unexpected keyword argument 'uid'"),
    ]
]


@pytest.mark.parametrize("operation, args, kwargs, message", BAD_CALLS)
def test_bad_arguments_are_refused_at_the_call(kestrins, world, operation, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(kestrins, operation)(*args, **kwargs)
    assert world.log == []  # nothing read, no settings, no session


def test_arguments_bind_by_keyword(kestrins, world):
    world.user("sub-ada", world.token("uid-1"))
    run_once(kestrins.create_api_token(name="laptop"))
    run_once(kestrins.check_api_token(api_key_uid="uid-1"))
    run_once(kestrins.delete_api_token(api_key_uid="uid-1"))
    assert world.called("api_token_create") == [Call.of("api_token_create", name="laptop")]
    assert world.called("api_token_delete") == [Call.of("api_token_delete", "uid-1")]
    assert len(world.called("test_api_token")) == 1


# --- create_api_token ---


def test_create_stores_the_new_token_and_returns_it(kestrins, world):
    response = run_once(kestrins.create_api_token("laptop"))

    issued = dict(uid="uid-new", name="named by the server", api_token=World.TOKEN_VALUE, server_url=SERVER_URL)
    record = Model.of("APIKeyInfo", **issued)
    result_reads = [Call.of("created.uid"), Call.of("created.name"), Call.of("created.api_token")]
    assert world.log == [
        Call.of("get_user_settings"),
        Call.of("session.enter", 1),
        Call.of("dao_api_token.read", "sub-ada", world.sessions[0]),
        Call.of("session.exit", 1, None),
        Call.of("api_token_create", name="laptop"),
        *result_reads,
        Call.of("APIKeyInfo", **issued),
        Call.of("store_API_token", record),
        *result_reads,  # the response reads the server's answer again, not the local record
        Call.of("APITokenCreateResponse", **issued),
    ]
    # server_url comes from the settings, not from the server's answer.
    assert response == Model.of("APITokenCreateResponse", **issued)


@pytest.mark.parametrize(
    "args, kwargs, sent",
    [
        ((), {}, "generated"),
        ((None,), {}, "generated"),
        (("",), {}, "generated"),
        ((), {"name": ""}, "generated"),
        (("my laptop",), {}, "my laptop"),
        ((" ",), {}, " "),
    ],
)
def test_create_names_the_token(kestrins, world, args, kwargs, sent):
    world.generated_name = "generated"
    run_once(kestrins.create_api_token(*args, **kwargs))
    names = world.names()
    assert world.called("api_token_create") == [Call.of("api_token_create", name=sent)]
    if sent == "generated":
        # Named after the local checks, right before the server is asked.
        assert names.index("generate_token_name") == names.index("session.exit") + 1
        assert world.called("generate_token_name") == [Call.of("generate_token_name")]
    else:
        assert "generate_token_name" not in names


@pytest.mark.parametrize(
    "user_sub, server_url, message",
    [
        (None, SERVER_URL, "No user is currently logged in."),
        ("", "", "No user is currently logged in."),  # the user is checked first
        ("sub-ada", None, "No server URL configured."),
        ("sub-ada", "", "No server URL configured."),
    ],
)
def test_create_refuses_without_a_user_or_a_server(kestrins, world, user_sub, server_url, message):
    world.settings = SimpleNamespace(user_sub=user_sub, server_url=server_url)
    with pytest.raises(NoUserLoggedInError) as raised:
        run_once(kestrins.create_api_token("laptop"))
    assert str(raised.value) == message
    assert world.names() == ["get_user_settings"]


@pytest.mark.parametrize(
    "user_sub, existing, shown",
    [
        ("sub-ada", object(), "sub-ada"),
        ("sub-ada", {}, "sub-ada"),  # a falsy token is still a token: only None means none
        (42, "", "42"),
    ],
)
def test_create_refuses_a_user_who_holds_a_token(kestrins, world, user_sub, existing, shown):
    world.settings.user_sub = user_sub
    world.existing_token = existing
    with pytest.raises(UserAlreadyHasTokenError) as raised:
        run_once(kestrins.create_api_token("laptop"))
    assert str(raised.value) == f"User '{shown}' already has a local API token. Delete it first."
    assert world.names() == ["get_user_settings", "session.enter", "dao_api_token.read", "session.exit"]


# --- remote failures ---

REMOTE_CALL = {"create": "api_token_create", "delete": "api_token_delete", "check": "test_api_token"}
UNREACHABLE = {
    "create": "Cannot reach the server to create the token.",
    "delete": "Cannot reach the server to revoke the token.",
    "check": "Cannot reach the server to validate the token.",
}
FAILED = {"create": "Server error while creating token: ", "delete": "Server error while revoking token: "}


class Untellable(Exception):
    def __str__(self):
        raise LookupError("this error has no text")


@pytest.mark.parametrize("operation", ["create", "delete"])
@pytest.mark.parametrize(
    "make_error, mapped_to, text",
    [
        (lambda: ConnectionRefusedError(111, "Connection refused"), ServerUnreachableError, None),
        (lambda: ConnectionResetError(104, "Connection reset by peer"), ServerUnreachableError, None),
        (lambda: ServerConnectionError("Cannot reach the server"), ServerUnreachableError, None),
        (lambda: RuntimeError("500 Internal Server Error: boom"), ServerOperationError, "500 Internal Server Error: boom"),
        (lambda: TimeoutError("timed out"), ServerOperationError, "timed out"),  # an OSError, no ConnectionError
        (lambda: ValueError(), ServerOperationError, ""),
    ],
)
def test_remote_failures_are_mapped(kestrins, world, operation, make_error, mapped_to, text):
    error = make_error()
    world.failures[REMOTE_CALL[operation]] = error
    with pytest.raises(Exception) as raised:
        run_once(start(kestrins, world, operation))
    assert type(raised.value) is mapped_to
    assert str(raised.value) == (UNREACHABLE[operation] if text is None else FAILED[operation] + text)
    assert_raised_in_handler(raised.value, error)
    # Nothing after the failed remote call: no local store, no local removal.
    assert world.names()[-1] == REMOTE_CALL[operation]


@pytest.mark.parametrize("operation", ["create", "delete", "check"])
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, asyncio.CancelledError, SystemExit])
def test_interruptions_pass_the_guards_unchanged(kestrins, world, operation, error_type):
    error = error_type()
    world.failures[REMOTE_CALL[operation]] = error
    with pytest.raises(error_type) as raised:
        run_once(start(kestrins, world, operation))
    assert raised.value is error
    assert raised.value.__context__ is None
    assert world.names()[-1] == REMOTE_CALL[operation]


@pytest.mark.parametrize(
    "operation, failures",
    [
        ("create", {"api_token_create": Untellable()}),
        ("delete", {"api_token_delete": Untellable()}),
        ("check", {"test_api_token": APIKeyInvalidException(), "APITokenCheckResponse": LookupError("no model")}),
    ],
)
def test_errors_raised_while_handling_a_failure_carry_it_as_context(kestrins, world, operation, failures):
    world.failures.update(failures)
    caught = failures[REMOTE_CALL[operation]]
    with pytest.raises(LookupError) as raised:
        run_once(start(kestrins, world, operation))
    assert raised.value.__context__ is caught


@pytest.mark.parametrize(
    "operation, failing, in_session",
    [
        ("create", "get_user_settings", False),
        ("create", "dao_api_token.read", True),
        ("create", "generate_token_name", False),
        ("create", "APIKeyInfo", False),
        ("create", "store_API_token", False),
        ("create", "APITokenCreateResponse", False),
        ("list", "APITokenReadLocal", True),
        ("delete", "dao_api_token.delete", True),
        ("delete", "TOKEN_CACHE.pop", False),
        ("check", "APIKeyInfo", True),
    ],
)
def test_errors_outside_the_guards_pass_unchanged(kestrins, world, operation, failing, in_session):
    # A connection error, which a guard would have mapped.
    error = ConnectionRefusedError(111, "not from the server call")
    world.failures[failing] = error
    with pytest.raises(ConnectionRefusedError) as raised:
        run_once(start(kestrins, world, operation))
    assert raised.value is error
    assert raised.value.__context__ is None
    if in_session:
        # The session scope saw the error on its way out.
        assert world.log[-1] == Call.of("session.exit", len(world.sessions), ConnectionRefusedError)
    else:
        assert world.log[-1].name == failing


# --- the token-holder query ---


@pytest.mark.parametrize("operation", ["list", "delete", "check"])
def test_operations_start_with_the_token_holder_query_and_read_rows_inside_it(kestrins, world, operation):
    run_once(start(kestrins, world, operation))
    assert world.log[:6] == query_calls(world)
    assert world.reads_outside_sessions() == []
    assert "get_user_settings" not in world.names()


# --- list_kestrins ---


def test_list_shows_every_holder_in_query_order_without_token_values(kestrins, world):
    world.user("sub-grace", world.token("uid-g", name="desk"), "Grace", "Hopper")
    world.user("sub-ada", world.token("uid-a", name="laptop", server_url="https://other.test"))

    listing = run_once(kestrins.list_kestrins())

    grace = dict(user_sub="sub-grace", user_name="Grace Hopper", api_key_name="desk", api_key_uid="uid-g")
    ada = dict(user_sub="sub-ada", user_name="Ada Lovelace", api_key_name="laptop", api_key_uid="uid-a")
    assert listing == [
        Model.of("APITokenReadLocal", **grace, server_url=SERVER_URL),
        Model.of("APITokenReadLocal", **ada, server_url="https://other.test"),
    ]
    assert type(listing) is list
    assert world.log[6:14] == [
        Call.of("read", "sub-grace", "api_token"),
        Call.of("read", "sub-grace", "username"),
        Call.of("read", "sub-grace", "firstname"),
        Call.of("read", "sub-grace", "lastname"),
        Call.of("token.get", "name"),
        Call.of("token.get", "uid"),
        Call.of("token.get", "server_url"),
        Call.of("APITokenReadLocal", **grace, server_url=SERVER_URL),
    ]
    assert world.log[-1] == Call.of("session.exit", 1, None)
    assert Call.of("token.get", "api_token") not in world.log
    assert World.TOKEN_VALUE not in repr(listing)


def test_list_without_holders_is_a_new_empty_list(kestrins, world):
    first, second = run_once(kestrins.list_kestrins()), run_once(kestrins.list_kestrins())
    assert first == [] and second == [] and first is not second


@pytest.mark.parametrize(
    "firstname, lastname, user_name",
    [
        ("Ada", "Lovelace", "Ada Lovelace"),
        ("Ada", None, "Ada"),
        (None, "Lovelace", "Lovelace"),
        (None, None, ""),
        ("", "Lovelace", "Lovelace"),
        ("Ada", "", "Ada"),
        ("", "", ""),
    ],
)
def test_list_joins_the_names_that_are_there(kestrins, world, firstname, lastname, user_name):
    world.user("sub-ada", world.token("uid-1"), firstname, lastname)
    [entry] = run_once(kestrins.list_kestrins())
    assert entry.user_name == user_name


def test_list_shows_an_empty_token_record_without_token_fields(kestrins, world):
    world.user("sub-ada", {})
    assert run_once(kestrins.list_kestrins()) == [
        Model.of(
            "APITokenReadLocal",
            user_sub="sub-ada",
            user_name="Ada Lovelace",
            api_key_name=None,
            api_key_uid=None,
            server_url=None,
        )
    ]
    assert not world.called("token.get")


# --- delete_api_token and check_api_token: the lookup ---

NO_MATCH = {
    "nobody holds a token": lambda world: None,
    "another uid": lambda world: world.user("sub-ada", world.token("uid-other")),
    # Empty, so falsy, although its get("uid") would answer the uid: it never matches.
    "empty token record": lambda world: world.user("sub-ada", TokenRecord(world, {}, falsy_uid="uid-1")),
    "holder without username": lambda world: world.user(None, world.token("uid-1")),
}


@pytest.mark.parametrize("operation", ["delete", "check"])
@pytest.mark.parametrize("setup", NO_MATCH.values(), ids=list(NO_MATCH))
def test_an_unknown_uid_is_refused_before_the_server_is_asked(kestrins, world, operation, setup):
    setup(world)
    with pytest.raises(TokenNotFoundError) as raised:
        run_once(getattr(kestrins, f"{operation}_api_token")("uid-1"))
    assert str(raised.value) == NOT_FOUND
    assert type(raised.value) is TokenNotFoundError
    # Only the lookup happened: one session, then nothing.
    assert world.names().count("session.enter") == 1
    assert world.log[-1] == Call.of("session.exit", 1, None)


@pytest.mark.parametrize("operation", ["delete", "check"])
def test_the_first_holder_of_a_uid_wins(kestrins, world, operation):
    world.user("sub-other", world.token("uid-other"))
    world.user("sub-empty", {})
    world.user("sub-first", world.token("uid-1", name="first"))
    world.user("sub-second", world.token("uid-1", name="second"))

    run_once(getattr(kestrins, f"{operation}_api_token")("uid-1"))

    assert reads_of(world, "sub-second") == []  # later users are not looked at
    if operation == "delete":
        assert world.called("dao_api_token.delete") == [Call.of("dao_api_token.delete", "sub-first", world.sessions[1])]
    else:
        [check] = world.called("test_api_token")
        assert check.args[0] == "sub-first" and check.args[1].name == "first"


# --- delete_api_token ---


def test_delete_revokes_then_removes_locally_then_forgets_the_cache(kestrins, world):
    world.user("sub-ada", world.token("uid-1"))
    assert run_once(kestrins.delete_api_token("uid-1")) is None
    assert world.log[6:] == [
        Call.of("read", "sub-ada", "api_token"),
        Call.of("token.get", "uid"),
        Call.of("read", "sub-ada", "username"),
        Call.of("session.exit", 1, None),
        Call.of("api_token_delete", "uid-1"),
        Call.of("session.enter", 2),
        Call.of("dao_api_token.delete", "sub-ada", world.sessions[1]),
        Call.of("session.exit", 2, None),
        Call.of("TOKEN_CACHE.pop", "sub-ada", None),
    ]


@pytest.mark.parametrize("cached", [{}, {"sub-ada": "ada's token", "sub-grace": "grace's token"}])
def test_delete_forgets_only_the_users_cache_entry(kestrins, world, monkeypatch, cached):
    cache = dict(cached)
    monkeypatch.setattr(kestrins, "TOKEN_CACHE", cache)
    world.user("sub-ada", world.token("uid-1"))
    run_once(kestrins.delete_api_token("uid-1"))
    assert cache == {user: token for user, token in cached.items() if user != "sub-ada"}


# --- check_api_token ---


def test_check_asks_the_server_with_the_stored_token(kestrins, world):
    world.user("sub-ada", world.token("uid-1"))
    info = dict(uid="uid-1", name="laptop", api_token=World.TOKEN_VALUE, server_url=SERVER_URL)

    assert run_once(kestrins.check_api_token("uid-1")) == Model.of("APITokenCheckResponse", valid=True)

    assert world.log[6:] == [
        Call.of("read", "sub-ada", "api_token"),
        Call.of("token.get", "uid"),
        Call.of("read", "sub-ada", "username"),
        *(Call.of("token.get", key) for key in ("uid", "name", "api_token", "server_url")),
        Call.of("APIKeyInfo", **info),
        Call.of("session.exit", 1, None),
        Call.of("test_api_token", "sub-ada", Model.of("APIKeyInfo", **info)),
        Call.of("APITokenCheckResponse", valid=True),
    ]


class RejectedToken(APIKeyInvalidException):
    pass


@pytest.mark.parametrize(
    "failing, make_error, answer, valid",
    [
        (None, None, False, True),  # validity is decided by errors, not by the answer
        ("test_api_token", APIKeyInvalidException, True, False),
        ("test_api_token", RejectedToken, True, False),
        ("test_api_token", lambda: ConnectionRefusedError(111, "Connection refused"), True, None),
        ("test_api_token", lambda: RuntimeError("403 Forbidden: detail"), True, None),
        ("APITokenCheckResponse", lambda: RuntimeError("no model"), True, None),  # the positive answer is guarded
    ],
)
def test_check_outcomes(kestrins, world, failing, make_error, answer, valid):
    world.user("sub-ada", world.token("uid-1"))
    world.token_check_answer = answer
    error = make_error() if make_error else None
    if failing:
        world.failures[failing] = error
    if valid is None:
        with pytest.raises(ServerUnreachableError) as raised:
            run_once(kestrins.check_api_token("uid-1"))
        assert str(raised.value) == UNREACHABLE["check"]  # the caught error's text stays out
        assert_raised_in_handler(raised.value, error)
    else:
        assert run_once(kestrins.check_api_token("uid-1")) == Model.of("APITokenCheckResponse", valid=valid)
        # A rejected token ends with the negative answer, never built as a positive one first.
        assert world.called("APITokenCheckResponse") == [Call.of("APITokenCheckResponse", valid=valid)]
