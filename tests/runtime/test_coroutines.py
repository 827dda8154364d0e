"""Coroutine objects of the runtime behave as the host's own coroutines do."""

import asyncio
import collections.abc
import gc
import subprocess
import sys
import types
import warnings
import weakref

import pytest

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None

from velkor_api.python_api.sync import vantel


@types.coroutine
def suspend(tag):
    """Yields `tag` to whoever drives the coroutine; returns what is sent back."""
    return (yield tag)


class Record:
    status = types.SimpleNamespace(value="running")
    sync_iteration_count = 3
    last_update = None


def test_nothing_runs_before_the_first_send(fake_vantel, log):
    fake_vantel.get_status = lambda db: pytest.fail("store read before the await")
    coroutine = vantel.get_sync_status()
    assert log == []
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coroutine)
    coroutine.close()
    assert log == []


def test_await_delegates_send_and_returns_the_result(fake_vantel, log):
    async def get_status(db):
        log.append(("sent", await suspend("first")))
        log.append(("sent", await suspend("second")))
        return Record

    fake_vantel.get_status = get_status
    coroutine = vantel.get_sync_status()
    assert coroutine.send(None) == "first"
    assert coroutine.cr_await is not None
    assert coroutine.send("a") == "second"
    with pytest.raises(StopIteration) as stop:
        coroutine.send("b")
    assert stop.value.value == ("response", Record)
    assert log == ["enter", ("sent", "a"), ("sent", "b"), ("exit", None)]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def test_throw_is_forwarded_to_the_awaited_iterator(fake_vantel, log):
    async def get_status(db):
        try:
            await suspend("waiting")
        except ValueError as error:
            log.append(("caught", str(error)))
            return Record

    fake_vantel.get_status = get_status
    coroutine = vantel.get_sync_status()
    coroutine.send(None)
    with pytest.raises(StopIteration) as stop:
        coroutine.throw(ValueError("in"))
    assert stop.value.value == ("response", Record)
    assert ("caught", "in") in log


def test_throw_that_is_not_handled_exits_the_session_with_it(fake_vantel, log):
    async def get_status(db):
        await suspend("waiting")

    fake_vantel.get_status = get_status
    coroutine = vantel.get_sync_status()
    coroutine.send(None)
    error = KeyError("boom")
    with pytest.raises(KeyError) as raised:
        coroutine.throw(error)
    assert raised.value is error
    assert log[-1] == ("exit", KeyError)


def test_close_closes_the_awaited_iterator_then_the_body(fake_vantel, log):
    async def get_status(db):
        try:
            await suspend("waiting")
        finally:
            log.append("inner closed")

    fake_vantel.get_status = get_status
    coroutine = vantel.get_sync_status()
    coroutine.send(None)
    assert coroutine.close() is None
    assert log[-2:] == ["inner closed", ("exit", GeneratorExit)]
    assert coroutine.cr_running is False


def test_close_reports_a_body_that_keeps_suspending(fake_vantel, log, monkeypatch):
    class SlowExit:
        async def __aenter__(self):
            return "db"

        async def __aexit__(self, *exc_info):
            await suspend("exiting")

    async def get_status(db):
        await suspend("waiting")

    fake_vantel.get_status = get_status
    monkeypatch.setattr(vantel, "get_db_session_context", SlowExit)
    coroutine = vantel.get_sync_status()
    coroutine.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coroutine.close()


def test_stop_iteration_from_the_body_becomes_runtime_error(fake_vantel):
    async def get_status(db):
        raise StopIteration(5)

    fake_vantel.get_status = get_status
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
        asyncio.run(vantel.get_sync_status())
    assert isinstance(raised.value.__cause__, StopIteration)


def test_a_coroutine_never_awaited_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = vantel.get_sync_status()
        del coroutine
        gc.collect()
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == ["coroutine 'get_sync_status' was never awaited"]


def test_a_closed_coroutine_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coroutine = vantel.get_sync_status()
        coroutine.close()
        del coroutine
        gc.collect()


def test_asyncio_runs_gathers_and_cancels(fake_vantel, log):
    async def get_status(db):
        await asyncio.sleep(0.01)
        return Record

    fake_vantel.get_status = get_status

    async def main():
        results = await asyncio.gather(vantel.get_sync_status(), vantel.get_sync_status())
        task = asyncio.create_task(vantel.get_sync_status())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return results

    assert asyncio.run(main()) == [("response", Record)] * 2
    assert log[-1] == ("exit", asyncio.CancelledError)


def test_reentrant_send_is_refused(fake_vantel):
    holder = {}

    async def get_status(db):
        holder["coroutine"].send(None)

    fake_vantel.get_status = get_status
    holder["coroutine"] = vantel.get_sync_status()
    with pytest.raises(ValueError, match="coroutine already executing"):
        holder["coroutine"].send(None)


def test_an_error_keeps_its_traceback_and_context(fake_vantel):
    async def get_status(db):
        try:
            raise KeyError("first")
        except KeyError:
            raise LookupError("second")

    fake_vantel.get_status = get_status
    with pytest.raises(LookupError) as raised:
        asyncio.run(vantel.get_sync_status())
    assert isinstance(raised.value.__context__, KeyError)
    frames = [(entry.frame.code.path, entry.name) for entry in raised.traceback]
    # The C++ body the error came out of has its own entry, after the Python code it called.
    assert frames[-2:][0][1] == "get_sync_status"
    assert str(frames[-2][0]).endswith("velkor_api/python_api/sync/vantel.cpp")
    assert frames[-1][1] == "get_status"


def test_an_error_of_the_session_exit_has_the_body_error_as_context(fake_vantel, monkeypatch):
    class FailingExit:
        async def __aenter__(self):
            return "db"

        async def __aexit__(self, exc_type, exc, tb):
            await suspend("rolling back")
            raise OSError("rollback failed")

    async def get_status(db):
        raise KeyError("store broke")

    fake_vantel.get_status = get_status
    monkeypatch.setattr(vantel, "get_db_session_context", FailingExit)
    coroutine = vantel.get_sync_status()
    assert coroutine.send(None) == "rolling back"
    with pytest.raises(OSError) as raised:
        coroutine.send(None)
    # As `async with` chains them in Python: the exit ran while the body's error was handled.
    assert isinstance(raised.value.__context__, KeyError)
    assert raised.value.__cause__ is None


def test_a_task_abandoned_while_it_waits_is_collected(monkeypatch):
    """The task holds the coroutine, the coroutine the future it waits on, and the future's
    callback the task: only the cycle collector can free them, as it does for the host's own
    coroutines."""

    class Pending:
        async def __aenter__(self):
            await asyncio.get_running_loop().create_future()  # never resolved

        async def __aexit__(self, *exc_info):
            return False

    monkeypatch.setattr(vantel, "get_db_session_context", Pending)
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending!"
    try:
        task = loop.create_task(vantel.get_sync_status())
        loop.run_until_complete(asyncio.sleep(0))
        assert task.get_coro().cr_suspended
        coroutine = weakref.ref(task.get_coro())
    finally:
        loop.close()
    del task
    gc.collect()
    assert coroutine() is None


# Run in a child process: the coroutine's ends (a result handed over, an error thrown into the
# awaitable it waits on) with each of their first allocations failed in turn. A C++ exception
# unwinding into the interpreter would end the child with an abort.
FAILED_ALLOCATIONS = """
import sys, types, _testcapi
from velkor_api.python_api.sync import vantel

class Session:
    async def __aenter__(self):
        return "db"
    async def __aexit__(self, *exc_info):
        return False

@types.coroutine
def suspend():
    yield "suspended"

async def get_status(db):
    await suspend()
    return "record"

vantel.get_db_session_context = Session
vantel.crud_sync_status = types.SimpleNamespace(get_status=get_status)
vantel._create_response = lambda record: ("response", record)

def failing(step, start):
    coroutine = vantel.get_sync_status()
    coroutine.send(None)
    _testcapi.set_nomemory(start, start + 1)
    try:
        step(coroutine)
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        outcome = type(error)
    else:
        _testcapi.remove_mem_hooks()
        outcome = None
    coroutine.close()
    return outcome

outcomes = set()
for start in range(80):
    print(start, flush=True)
    outcomes.add(failing(lambda coroutine: coroutine.send(None), start))
    outcomes.add(failing(lambda coroutine: coroutine.throw(ValueError("thrown")), start))
print(sorted(outcome.__name__ for outcome in outcomes if outcome))
"""


@pytest.mark.skipif(not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory")
def test_a_failed_allocation_at_a_coroutine_end_is_a_memory_error_not_an_abort():
    child = subprocess.run(
        [sys.executable, "-c", FAILED_ALLOCATIONS], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stdout[-200:] + child.stderr[-2000:]
    outcomes = child.stdout.splitlines()[-1]
    assert "MemoryError" in outcomes and "StopIteration" in outcomes and "ValueError" in outcomes
