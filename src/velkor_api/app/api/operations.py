"""Calling a module operation from an endpoint.

An operation checks its arguments when it is called, before any of its body
runs; a TypeError at that point is the caller's mistake (422), while a
TypeError from the running body is a fault like any other.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

from starlette.concurrency import run_in_threadpool

from velkor_api.app.exceptions.http_handler import OperationArgumentError

T = TypeVar("T")


async def await_operation(operation: Callable[..., Awaitable[T]], *args: Any, **kwargs: Any) -> T:
    try:
        awaitable = operation(*args, **kwargs)
    except TypeError as exc:
        raise OperationArgumentError(str(exc)) from None
    return await awaitable


async def run_blocking_operation(operation: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """A plain operation that reads files: on a worker thread, so the event loop keeps serving.

    A plain operation checks its arguments first too, and its body raises no TypeError of its own.
    """

    def call() -> T:
        try:
            return operation(*args, **kwargs)
        except TypeError as exc:
            raise OperationArgumentError(str(exc)) from None

    return await run_in_threadpool(call)
