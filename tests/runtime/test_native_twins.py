"""Each behaviour of the runtime side by side with a plain-Python twin: an `async def` or a
generator making the same outside calls. Wherever a tool looks (inspect, functools, asyncio,
pydoc, tracebacks, task stacks, the cycle collector), the twin's outcome is the expectation."""

import asyncio
import functools
import gc
import inspect
import logging
import pydoc
import re
import sys
import traceback
import types
import weakref

import pytest

from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import vantel


# ---------------------------------------------------------------------------------------------
# The twins: the same lookups at the moment of use, in the same module namespace.


async def get_sync_status():
    async with vantel.get_db_session_context() as db:
        status_model = await vantel.crud_sync_status.get_status(db)
        return vantel._create_response(status_model)


async def get_sync_errors(limit: int = 10, skip: int = 0, viewed=None):
    async with vantel.get_db_session_context() as db:
        errors = await vantel.crud_sync_status.read_sync_status_errors(db, skip, limit, viewed=viewed)
        return list(errors)


async def start_vantel():
    status = vantel.vantel.get_service().status
    if status.installation_status == vantel.InstallationStatus.NOT_INSTALLED:
        raise vantel.SyncAgentNotInstalledError("Sync agent is not installed, cannot start")


def _iter_log_records(raw_lines):
    buffer = []
    for raw in raw_lines:
        line = raw.rstrip("\n")
        if logs._RECORD_START.match(line) and buffer:
            record = "\n".join(buffer)
            buffer = [line]
            yield record
        else:
            buffer.append(line)
    if buffer:
        yield "\n".join(buffer)


def _iter_rotated_and_current(current):
    backup = current.parent / (current.name + ".1")
    files = [backup] if backup.exists() else []
    files.append(current)
    for path in files:
        with path.open("r", encoding="utf-8", errors="replace") as file:
            for line in file:
                yield line


async def list_kestrins():
    with kestrins.get_db_session_context() as session:
        statement = kestrins.select(kestrins.Users).where(kestrins.Users.api_token.isnot(None))
        return list(session.scalars(statement).all())


TWINS = [
    pytest.param(lambda: vantel.get_sync_status, lambda: get_sync_status, id="coroutine"),
    pytest.param(lambda: vantel.get_sync_errors, lambda: get_sync_errors, id="with-parameters"),
    pytest.param(lambda: logs._iter_log_records, lambda: _iter_log_records, id="generator"),
    pytest.param(lambda: vantel._create_response, lambda: (lambda status_model: None), id="plain"),
]


# Fakes: vantel's session and store (`fake_vantel`, `log`) come from this folder's conftest.


def both(operation):
    """The operation of ours and its twin, by name."""
    return [getattr(vantel, operation), globals()[operation]]


# ---------------------------------------------------------------------------------------------
# Functions


@pytest.mark.parametrize("ours, twin", TWINS)
def test_inspect_and_functools_see_a_function(ours, twin):
    ours, twin = ours(), twin()
    for check in (inspect.iscoroutinefunction, inspect.isgeneratorfunction, inspect.isroutine,
                  asyncio.iscoroutinefunction):
        assert check(ours) == check(twin), check
        assert check(functools.partial(ours)) == check(functools.partial(twin)), check
    assert inspect._signature_is_functionlike(ours)
    assert "_is_coroutine" not in ours.__dict__

    # A synchronous wrapper made with functools.wraps is not taken for a coroutine function.
    @functools.wraps(ours)
    def wrapper(*args, **kwargs):
        return None

    assert asyncio.iscoroutinefunction(wrapper) is False

    code = ours.__code__
    assert code.co_name == ours.__name__
    assert code.co_filename.endswith(".cpp") and code.co_firstlineno > 0
    assert code.co_argcount == len(inspect.signature(ours).parameters)
    assert code.co_varnames[: code.co_argcount] == tuple(inspect.signature(ours).parameters)
    assert (code.co_flags & (inspect.CO_COROUTINE | inspect.CO_GENERATOR)) == (
        twin.__code__.co_flags & (inspect.CO_COROUTINE | inspect.CO_GENERATOR)
    )
    assert ours.__kwdefaults__ is None and ours.__closure__ is None
    assert ours.__globals__ is sys.modules[ours.__module__].__dict__


@pytest.mark.parametrize("function, definition", [
    (vantel.get_sync_status, "Task get_sync_status("),
    (vantel._create_response, "Ref _create_response("),
    (logs._iter_log_records, "Generator _iter_log_records("),
])
def test_a_code_object_starts_at_its_body(function, definition):
    code = function.__code__
    with open(f"src/{code.co_filename}", encoding="utf-8") as file:
        assert list(file)[code.co_firstlineno - 1].startswith(definition)


def test_the_coroutine_marker_stays_readable_on_the_function():
    assert vantel.get_sync_status._is_coroutine is asyncio.coroutines._is_coroutine
    with pytest.raises(AttributeError):
        logs._iter_log_records._is_coroutine


def test_as_a_class_attribute_an_operation_binds_to_the_instance():
    class Host:
        ours = vantel.get_sync_errors
        twin = get_sync_errors

    host = Host()
    assert inspect.ismethod(host.ours) and inspect.ismethod(host.twin)
    assert host.ours.__self__ is host and host.ours.__func__ is vantel.get_sync_errors
    assert Host.ours is vantel.get_sync_errors
    # The instance is passed as the first argument, as it is to the twin.
    with pytest.raises(TypeError, match="Argument 'limit' has incorrect type"):
        host.ours()


def test_help_shows_the_signature():
    text = pydoc.render_doc(vantel.get_sync_errors, renderer=pydoc.plaintext)
    assert "get_sync_errors = <" not in text
    assert re.search(r"async get_sync_errors\(limit: 'int' = 10, skip: 'int' = 0", text)


NAME_CHANGES = [
    pytest.param(lambda f: delattr(f, "__name__"), id="del __name__"),
    pytest.param(lambda f: delattr(f, "__qualname__"), id="del __qualname__"),
    pytest.param(lambda f: setattr(f, "__name__", 5), id="__name__ = 5"),
    pytest.param(lambda f: setattr(f, "__qualname__", None), id="__qualname__ = None"),
]


@pytest.mark.parametrize("change", NAME_CHANGES)
@pytest.mark.parametrize("make", [lambda f: f, lambda f: f()], ids=["function", "coroutine"])
def test_names_stay_strings(change, make, fake_vantel):
    ours, twin = (make(function) for function in both("get_sync_status"))
    try:
        errors = []
        for target in (ours, twin):
            with pytest.raises(TypeError) as raised:
                change(target)
            errors.append(str(raised.value))
        assert errors[0] == errors[1]
        assert "get_sync_status" in repr(ours)
    finally:
        for target in (ours, twin):
            if inspect.iscoroutine(target) or hasattr(target, "cr_frame"):
                target.close()


# ---------------------------------------------------------------------------------------------
# Coroutine and generator objects


async def forever(db):
    await asyncio.get_running_loop().create_future()


@types.coroutine
def pause():
    yield "paused"


async def paused(db):
    await pause()


def test_coroutine_states_frames_and_code(fake_vantel):
    fake_vantel.get_status = paused
    for function in both("get_sync_status"):
        coroutine = function()
        assert coroutine.cr_code is function.__code__
        assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CREATED
        assert coroutine.cr_frame.f_code is function.__code__
        assert coroutine.cr_frame.f_lineno == function.__code__.co_firstlineno
        coroutine.send(None)
        assert inspect.getcoroutinestate(coroutine) == inspect.CORO_SUSPENDED
        assert coroutine.cr_frame.f_lineno > 0
        coroutine.close()
        assert inspect.getcoroutinestate(coroutine) == inspect.CORO_CLOSED
        assert coroutine.cr_frame is None


def test_generator_states_frames_and_code():
    for function in (logs._iter_log_records, _iter_log_records):
        generator = function(iter(["a\n", "b\n"]))
        assert generator.gi_code is function.__code__
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CREATED
        assert generator.gi_frame.f_code is function.__code__
        assert next(generator) == "a\nb"
        assert inspect.getgeneratorstate(generator) in (inspect.GEN_SUSPENDED, inspect.GEN_CLOSED)
        assert list(generator) == []
        assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
        assert generator.gi_frame is None


@pytest.mark.parametrize("function, waits_at", [
    pytest.param(vantel.get_sync_status, '.method("get_status"_n)(db);', id="coroutine"),
    pytest.param(get_sync_status, "await vantel.crud_sync_status.get_status(db)", id="twin coroutine"),
    pytest.param(logs._iter_log_records, "co_yield joined_lines(buffer);", id="generator"),
    pytest.param(_iter_log_records, 'yield "\\n".join(buffer)', id="twin generator"),
])
def test_the_frame_stands_where_the_body_waits(function, waits_at, fake_vantel):
    fake_vantel.get_status = paused
    body = function() if function.__name__ == "get_sync_status" else function(["only line\n"])
    frame_of = (lambda: body.cr_frame) if noun_of(body) == "coroutine" else (lambda: body.gi_frame)
    frame = frame_of()
    assert frame.f_lineno == function.__code__.co_firstlineno
    body.send(None)
    assert frame.f_lineno == source_line(function, waits_at)  # the frame kept from before follows
    assert frame_of() is frame
    body.close()


def test_coroutine_origin_is_tracked_when_asked_for(fake_vantel):
    def made_here(function):
        return function()

    depth = sys.get_coroutine_origin_tracking_depth()
    origins = []
    for function in both("get_sync_status"):
        untracked = function()
        assert untracked.cr_origin is None or depth > 0
        untracked.close()
        sys.set_coroutine_origin_tracking_depth(2)
        try:
            coroutine = made_here(function)
        finally:
            sys.set_coroutine_origin_tracking_depth(depth)
        origins.append([(name, line > 0) for _, line, name in coroutine.cr_origin])
        coroutine.close()
    assert origins[0] == origins[1] == [("made_here", True), ("test_coroutine_origin_is_tracked_when_asked_for", True)]


def test_task_stacks_show_the_operation_where_it_waits(fake_vantel, capsys):
    fake_vantel.get_status = forever

    async def main(function):
        task = asyncio.ensure_future(function())
        await asyncio.sleep(0)
        frames = task.get_stack()
        task.print_stack()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return frames

    for function in both("get_sync_status"):
        frames = asyncio.run(main(function))
        assert [frame.f_code.co_name for frame in frames] == ["get_sync_status"]
        printed = capsys.readouterr().err
        assert f'File "{function.__code__.co_filename}", line {frames[0].f_lineno}, in get_sync_status' in printed


def body_line(function, text):
    """The line of the vantel source that holds `text` in the body of `function`."""
    return source_line(getattr(vantel, function), text)


def source_line(function, text):
    """The first line from the start of `function` (ours or a twin) on that holds `text`."""
    code = function.__code__
    path = f"src/{code.co_filename}" if code.co_filename.endswith(".cpp") else code.co_filename
    with open(path, encoding="utf-8") as file:
        lines = list(file)
    start = code.co_firstlineno
    return next(number for number, line in enumerate(lines[start - 1:], start) if text in line)


def test_tracebacks_name_the_file_and_the_line(fake_vantel):
    async def get_status(db):
        raise ValueError("store failed")

    fake_vantel.get_status = get_status
    entries = []
    for function in both("get_sync_status"):
        with pytest.raises(ValueError) as raised:
            asyncio.run(function())
        entries.append([(entry.filename, entry.lineno, entry.name) for entry in traceback.extract_tb(raised.value.__traceback__)][-2:])
    ours, twin = entries
    assert [name for _, _, name in ours] == [name for _, _, name in twin] == ["get_sync_status", "get_status"]
    assert ours[0][0] == "velkor_api/python_api/sync/vantel.cpp"
    assert ours[0][1] == body_line("get_sync_status", '.method("get_status"_n)(db);')


def test_a_raise_in_the_body_names_its_line(monkeypatch):
    status = types.SimpleNamespace(installation_status="none")
    monkeypatch.setattr(vantel, "vantel", types.SimpleNamespace(get_service=lambda: types.SimpleNamespace(status=status)))
    monkeypatch.setattr(vantel, "InstallationStatus", types.SimpleNamespace(NOT_INSTALLED="none"))
    for function in both("start_vantel"):
        with pytest.raises(vantel.SyncAgentNotInstalledError) as raised:
            asyncio.run(function())
        entry = traceback.extract_tb(raised.value.__traceback__)[-1]
        assert entry.name == "start_vantel"
    assert entry.filename.endswith(".cpp") is False  # the twin's
    ours = traceback.extract_tb(asyncio_error(vantel.start_vantel).__traceback__)[-1]
    assert (ours.filename, ours.lineno) == ("velkor_api/python_api/sync/vantel.cpp", body_line("start_vantel", '"Sync agent is not installed, cannot start"'))


def asyncio_error(function):
    try:
        asyncio.run(function())
    except Exception as error:
        return error
    raise AssertionError("no error")


BODIES = pytest.mark.parametrize(
    "make",
    [lambda: vantel.get_sync_status(), lambda: get_sync_status(), lambda: logs._iter_log_records([]), lambda: _iter_log_records([])],
    ids=["coroutine", "twin coroutine", "generator", "twin generator"],
)


def noun_of(body):
    return "coroutine" if hasattr(body, "cr_frame") else "generator"


def state_of(body):
    """What inspect says of a coroutine or a generator: CREATED, RUNNING, SUSPENDED or CLOSED."""
    if noun_of(body) == "coroutine":
        return inspect.getcoroutinestate(body).removeprefix("CORO_")
    return inspect.getgeneratorstate(body).removeprefix("GEN_")


def run_by_hand(body):
    """Sends None until the body ends; returns its result. Driven without an event loop, a
    body that ends with the wrong error fails here instead of leaving a loop waiting."""
    while True:
        try:
            body.send(None)
        except StopIteration as stop:
            return stop.value


@BODIES
def test_stop_iteration_thrown_into_a_body_that_never_ran(make, fake_vantel):
    body = make()
    noun = noun_of(body)
    with pytest.raises(RuntimeError, match=f"^{noun} raised StopIteration$") as raised:
        body.throw(StopIteration("s"))
    assert isinstance(raised.value.__cause__, StopIteration)
    with pytest.raises(StopIteration) if noun == "generator" else pytest.raises(RuntimeError):
        body.send(None)


@pytest.mark.parametrize("noun", ["coroutine", "generator"])
def test_stop_iteration_from_a_plain_outside_call_becomes_runtime_error(noun, fake_vantel, monkeypatch):
    async def get_status(db):
        return "record"

    def stop(argument):
        raise StopIteration("from a plain call")

    if noun == "coroutine":
        fake_vantel.get_status = get_status
        monkeypatch.setattr(vantel, "_create_response", stop)
        bodies = [function() for function in both("get_sync_status")]
    else:
        monkeypatch.setattr(logs, "_RECORD_START", types.SimpleNamespace(match=stop))
        bodies = [function(["line\n"]) for function in (logs._iter_log_records, _iter_log_records)]
    for body in bodies:
        # One step by hand: a StopIteration that got out would end the step as a return does,
        # and an event loop driving the body would wait for ever.
        with pytest.raises(RuntimeError, match=f"^{noun} raised StopIteration$") as raised:
            body.send(None)
        assert isinstance(raised.value.__cause__, StopIteration)
        assert state_of(body) == "CLOSED"


@BODIES
def test_a_value_sent_before_the_start_is_refused(make, fake_vantel, log):
    body = make()
    with pytest.raises(TypeError, match=f"^can't send non-None value to a just-started {noun_of(body)}$"):
        body.send("early")
    assert state_of(body) == "CREATED" and log == []
    body.close()


@pytest.mark.parametrize("noun", ["coroutine", "generator"])
def test_a_running_body_says_so_and_refuses_a_second_step(noun, fake_vantel):
    """A step taken from inside the body's own step (an outside call that reaches back)."""

    def reach_back():
        body = bodies[-1]
        try:
            body.send(None)
        except ValueError as error:
            seen.append((state_of(body), str(error)))
        else:
            seen.append((state_of(body), "no error"))

    async def get_status(db):
        reach_back()
        return "record"

    class Lines:
        def __iter__(self):
            return self

        def __next__(self):
            reach_back()
            raise StopIteration

    fake_vantel.get_status = get_status
    functions = both("get_sync_status") if noun == "coroutine" else (logs._iter_log_records, _iter_log_records)
    seen, bodies = [], []
    for function in functions:
        bodies.append(function() if noun == "coroutine" else function(Lines()))
        with pytest.raises(StopIteration):
            bodies[-1].send(None)
        assert state_of(bodies[-1]) == "CLOSED"
    assert seen == [("RUNNING", f"{noun} already executing")] * 2


def test_a_second_awaiter_is_refused_and_the_first_goes_on(fake_vantel, log):
    async def wait(db):
        await release
        return "record"

    async def main(function):
        global release
        release = asyncio.get_running_loop().create_future()
        coroutine = function()
        first = asyncio.ensure_future(coroutine)
        await asyncio.sleep(0)

        async def second():
            return await coroutine

        with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
            await asyncio.ensure_future(second())
        release.set_result(None)
        return await first

    fake_vantel.get_status = wait
    results = [asyncio.run(main(function)) for function in both("get_sync_status")]
    assert results == [("response", "record")] * 2


@pytest.mark.parametrize("suppress", [True, False])
def test_a_true_exit_of_a_with_block_suppresses_the_error(monkeypatch, suppress):
    exits = []

    class Session:
        def __enter__(self):
            return self

        def __exit__(self, error_type, error, traceback):
            exits.append(error_type)
            return suppress

        def scalars(self, statement):
            raise ValueError("no database")

    users = types.SimpleNamespace(api_token=types.SimpleNamespace(isnot=lambda value: "clause"))
    monkeypatch.setattr(kestrins, "get_db_session_context", Session)
    monkeypatch.setattr(kestrins, "select", lambda table: types.SimpleNamespace(where=lambda clause: "statement"))
    monkeypatch.setattr(kestrins, "Users", users)
    for function in (kestrins.list_kestrins, list_kestrins):
        if suppress:
            assert asyncio.run(function()) is None
        else:
            with pytest.raises(ValueError, match="no database"):
                asyncio.run(function())
    assert exits == [ValueError, ValueError]


class Awaitable:
    def __await__(self):
        return (yield "waiting")


def test_cr_await_is_the_iterator_the_body_delegates_to(fake_vantel):
    fake_vantel.get_status = lambda db: Awaitable()
    for function in both("get_sync_status"):
        coroutine = function()
        assert coroutine.send(None) == "waiting"
        assert coroutine.cr_await.gi_code is Awaitable.__await__.__code__
        coroutine.close()
        assert coroutine.cr_await is None


@pytest.mark.parametrize("exit_suspends", [False, True], ids=["exit raises at once", "exit raises after a suspension"])
def test_an_exit_that_raises_gets_the_body_error_as_context(exit_suspends, fake_vantel, monkeypatch):
    class FailingExit:
        async def __aenter__(self):
            return "db"

        async def __aexit__(self, exc_type, exc, tb):
            if exit_suspends:
                await pause()
            raise OSError("rollback failed")

    async def get_status(db):
        raise KeyError("store broke")

    fake_vantel.get_status = get_status
    monkeypatch.setattr(vantel, "get_db_session_context", FailingExit)
    for function in both("get_sync_status"):
        with pytest.raises(OSError) as raised:
            run_by_hand(function())
        assert isinstance(raised.value.__context__, KeyError) and raised.value.__cause__ is None


def test_arguments_reach_the_outside_call_as_given(fake_vantel):
    calls = []

    async def read_sync_status_errors(*args, **kwargs):
        calls.append((args, kwargs))
        return []

    fake_vantel.read_sync_status_errors = read_sync_status_errors
    for function in both("get_sync_errors"):
        assert run_by_hand(function(viewed=True, skip=4, limit=3)) == []
        assert run_by_hand(function(3, 4)) == []
    assert calls[:2] == calls[2:] == [(("db", 4, 3), {"viewed": True}), (("db", 4, 3), {"viewed": None})]


class LogPath:
    """A log file as _iter_rotated_and_current opens it, without a backup: its context manager
    records each exit and suppresses the error when `suppress` says so."""

    name = "service.log"

    def __init__(self, lines, suppress=False):
        self.lines, self.suppress, self.exits = lines, suppress, []

    @property
    def parent(self):
        return self

    def __truediv__(self, name):
        return types.SimpleNamespace(exists=lambda: False)

    def exists(self):
        return True

    def open(self, mode, encoding, errors):
        return self

    def __enter__(self):
        return iter(self.lines)

    def __exit__(self, exc_type, exc, tb):
        self.exits.append(exc_type)
        return self.suppress


ROTATED = [logs._iter_rotated_and_current, _iter_rotated_and_current]


@pytest.mark.parametrize("leave, suppress, outcome, exits", [
    pytest.param(lambda body: body.close(), False, None, [GeneratorExit], id="close"),
    pytest.param(lambda body: body.throw(ValueError("thrown")), False, ValueError, [ValueError], id="throw"),
    pytest.param(lambda body: body.throw(ValueError("thrown")), True, StopIteration, [ValueError], id="throw, exit suppresses"),
    pytest.param(lambda body: next(body) and next(body), False, StopIteration, [None], id="run out"),
])
@pytest.mark.parametrize("function", ROTATED, ids=["generator", "twin generator"])
def test_a_with_block_across_yields_is_left_as_the_twin_leaves_it(function, leave, suppress, outcome, exits):
    path = LogPath(["first\n", "second\n"], suppress)
    generator = function(path)
    assert next(generator) == "first\n"
    if outcome is None:
        leave(generator)
    else:
        with pytest.raises(outcome):
            leave(generator)
    assert path.exits == exits and state_of(generator) == "CLOSED"


def test_a_body_dropped_while_suspended_leaves_its_blocks(fake_vantel, log):
    fake_vantel.get_status = paused
    for function in both("get_sync_status"):
        coroutine = function()
        coroutine.send(None)
        del coroutine
        assert log.pop() == ("exit", GeneratorExit)
    for function in ROTATED:
        path = LogPath(["first\n", "second\n"])
        generator = function(path)
        next(generator)
        del generator
        assert path.exits == [GeneratorExit]


# ---------------------------------------------------------------------------------------------
# The cycle collector


class TaskHoldingSession:
    """A session context that holds the task it runs in, as one under asyncio.timeout does."""

    closed = []

    async def __aenter__(self):
        self.task = asyncio.current_task()
        return self

    async def __aexit__(self, exc_type, exc, tb):
        TaskHoldingSession.closed.append(exc_type)
        return False


def test_abandoned_tasks_in_a_cycle_are_freed_and_their_sessions_exited(monkeypatch):
    monkeypatch.setattr(vantel, "get_db_session_context", TaskHoldingSession)
    monkeypatch.setattr(vantel, "crud_sync_status", types.SimpleNamespace(get_status=forever))
    logging.getLogger("asyncio").disabled = True
    try:
        outcomes = []
        for function in both("get_sync_status"):
            TaskHoldingSession.closed = []
            loop = asyncio.new_event_loop()
            tasks = [loop.create_task(function()) for _ in range(200)]
            loop.run_until_complete(asyncio.sleep(0.01))
            alive = [weakref.ref(task) for task in tasks]
            del tasks
            gc.collect()
            outcomes.append((sum(ref() is not None for ref in alive), TaskHoldingSession.closed.count(GeneratorExit)))
            loop.close()
    finally:
        logging.getLogger("asyncio").disabled = False
    assert outcomes[0] == outcomes[1] == (0, 200)


def test_a_generator_held_by_what_it_reads_is_freed():
    class Source:
        def __iter__(self):
            return self

        def __next__(self):
            return "line\n"

    for function in (logs._iter_log_records, _iter_log_records):
        source = Source()
        generator = function(source)
        source.generator = generator
        alive = weakref.ref(generator)
        del source, generator
        gc.collect()
        assert alive() is None, function


# ---------------------------------------------------------------------------------------------
# Hostile rebinds


@pytest.mark.parametrize("made", [10**40, None, 7, "text", object()])
def test_an_error_class_that_makes_no_exception_is_a_type_error(monkeypatch, made):
    status = types.SimpleNamespace(installation_status="none")
    monkeypatch.setattr(vantel, "vantel", types.SimpleNamespace(get_service=lambda: types.SimpleNamespace(status=status)))
    monkeypatch.setattr(vantel, "InstallationStatus", types.SimpleNamespace(NOT_INSTALLED="none"))
    monkeypatch.setattr(vantel, "SyncAgentNotInstalledError", lambda message: made)
    for function in both("start_vantel"):
        with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
            asyncio.run(function())


@pytest.mark.parametrize("made", [None, 7])
def test_kestrins_error_classes_that_make_no_exception(monkeypatch, made):
    monkeypatch.setattr(kestrins, "NoUserLoggedInError", lambda message: made)
    monkeypatch.setattr(kestrins, "get_user_settings", lambda: types.SimpleNamespace(user_sub=None))
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        asyncio.run(kestrins.create_api_token("laptop"))


def test_a_report_text_of_a_str_subclass_is_refused(monkeypatch):
    class Text(str):
        pass

    async def generate(message):
        return Text("report")

    monkeypatch.setattr(vantel, "generate_vantel_report", generate)
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        asyncio.run(vantel.get_vantel_error_report("m"))


# ---------------------------------------------------------------------------------------------
# A web framework as the host


def test_a_web_framework_awaits_an_operation_registered_directly(fake_vantel):
    fastapi = pytest.importorskip("fastapi")
    import httpx
    import threading

    async def get_status(db):
        await asyncio.sleep(0)
        return "record"

    fake_vantel.get_status = get_status
    vantel_create = vantel._create_response
    threads = []

    def response(record):
        threads.append(threading.current_thread())
        return {"record": record}

    app = fastapi.FastAPI()
    app.add_api_route("/status", vantel.get_sync_status, methods=["GET"], response_model=None)

    async def request():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            return await client.get("/status")

    try:
        vantel._create_response = response
        answer = asyncio.run(request())
    finally:
        vantel._create_response = vantel_create
    assert answer.status_code == 200 and answer.json() == {"record": "record"}
    assert threads == [threading.main_thread()]  # awaited on the loop, not run in a thread
