"""Rebinds every outside name of the four modules, one at a time, to hostile objects and calls
every operation: the process must survive, and every outcome must be an ordinary Python
exception or a result. Run as a program (a crash ends it); prints one summary line.

The hostile objects are legal Python that breaks the expectations a C++ body could have:
classes that make no exception, attributes that raise or vanish mid-call, comparisons and
truth tests that raise, awaitables that are not, iterators that lie, results of the wrong type.
"""

import asyncio
import gc
import inspect
import sys
import types

from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel

MODULES = (vantel, pelorins, kestrins, logs)

# Sample arguments of each public and helper operation.
CALLS = {
    "get_sync_status": (),
    "start_vantel": (),
    "stop_vantel": (),
    "get_sync_errors": (2, 0, False),
    "set_sync_status_error_viewed": (1, True),
    "mark_all_sync_status_errors_viewed": (),
    "generate_vantel_report": ("m",),
    "get_vantel_error_report": ("m",),
    "report_vantel": ("m",),
    "_get_service_status_safe": (types.SimpleNamespace(),),
    "_create_response": (types.SimpleNamespace(),),
    "list_pelorins": (1,),
    "get_sync_item": (1,),
    "reset_sync_item": (1,),
    "prioritize_sync_item": (1,),
    "generate_sync_item_report": (1, "m"),
    "get_sync_item_error_report": (1, "m"),
    "report_sync_item": (1, "m"),
    "create_api_token": ("laptop",),
    "list_kestrins": (),
    "delete_api_token": ("uid",),
    "check_api_token": (),
    "get_recent_log_lines": ("vantel", 3),
    "_iter_rotated_and_current": ("/nonexistent/x.log",),
    "_iter_log_records": (["a\n", "b\n"],),
}


class Boom(Exception):
    pass


def raising(*args, **kwargs):
    raise Boom("hostile")


class RaisesEverywhere:
    """Every attribute, call, comparison and truth test raises."""

    def __getattr__(self, name):
        raise Boom(name)

    def __call__(self, *args, **kwargs):
        raise Boom("call")

    def __eq__(self, other):
        raise Boom("eq")

    __ne__ = __lt__ = __eq__

    def __bool__(self):
        raise Boom("bool")

    def __iter__(self):
        raise Boom("iter")

    __hash__ = None


class Vanishing:
    """Deletes the name it is bound under from every module on first use, then answers with
    more of itself."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        for module in MODULES:
            module.__dict__.pop(self.name, None)
        gc.collect()
        return self

    def __call__(self, *args, **kwargs):
        return self.__getattr__("call")


class LyingAwaitable:
    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        return self.iterator


async def coroutine_of(value):
    return value


class Weird(str):
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = str.__hash__


def returning(value):
    return lambda *args, **kwargs: value


def hostile_values(name):
    return [
        ("makes 10**40", returning(10**40)),
        ("makes None", returning(None)),
        ("makes 7", returning(7)),
        ("raises", raising),
        ("raises StopIteration", lambda *a, **k: (_ for _ in ()).throw(StopIteration("s"))),
        ("raises everywhere", RaisesEverywhere()),
        ("vanishes", Vanishing(name)),
        ("is None", None),
        ("is an int", 12),
        ("makes a str subclass that cannot compare", returning(Weird("x"))),
        ("makes an awaitable whose __await__ is a coroutine", returning(LyingAwaitable(coroutine_of(1)))),
        ("makes an awaitable whose __await__ is no iterator", returning(LyingAwaitable(5))),
        ("makes a non-awaitable", returning(object())),
        ("makes a coroutine that raises", lambda *a, **k: coroutine_of_raise()),
        ("makes a list of hostiles", returning([RaisesEverywhere(), None])),
        ("makes a bytes", returning(b"\xff")),
        ("makes a float nan", returning(float("nan"))),
    ]


async def coroutine_of_raise():
    raise Boom("in a coroutine")


async def outcome(function, args):
    result = function(*args)
    if inspect.isawaitable(result):
        result = await asyncio.wait_for(result, 2)
    elif hasattr(result, "__next__"):
        result = [item for _, item in zip(range(100), result)]
    return result


def call_every_operation(module):
    """Calls each operation of `module`; returns how many calls were made."""
    calls = 0
    for operation, args in CALLS.items():
        function = module.__dict__.get(operation)
        if function is None or not hasattr(function, "__code__"):
            continue
        try:
            asyncio.run(outcome(function, args))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException:  # any Python error is an acceptable outcome; a crash is not
            pass
        calls += 1
    return calls


def main():
    calls = pairs = 0
    for module in MODULES:
        outside = [name for name, value in vars(module).items() if not name.startswith("__") and not hasattr(value, "__code__")]
        for name in outside:
            originals = {each: each.__dict__[name] for each in MODULES if name in each.__dict__}
            for _, value in hostile_values(name):
                module.__dict__[name] = value
                try:
                    calls += call_every_operation(module)
                    pairs += 1
                finally:
                    for each, original in originals.items():
                        each.__dict__[name] = original
    # The code objects of the operations, run as Python functions: they only raise.
    for module in MODULES:
        for operation in CALLS:
            function = module.__dict__.get(operation)
            if function is None:
                continue
            try:
                result = types.FunctionType(function.__code__, {})(*range(function.__code__.co_argcount))
                if inspect.iscoroutine(result):
                    result.close()
            except AssertionError:  # what the placeholder bytecode raises
                pass
            calls += 1
    print(f"hostile rebinds: {pairs} rebinds, {calls} calls, no crash")


if __name__ == "__main__":
    sys.setrecursionlimit(10_000)
    main()
