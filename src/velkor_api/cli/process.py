"""How the tool's process ends: signals, closed pipes and awaited operations.

Every way out unwinds the stack, so the ``finally`` blocks and exit stacks of a
command (the demo's cleanup, a foreground server's stop) always run:

- Ctrl-C, SIGTERM and SIGHUP (a closed terminal) raise ``KeyboardInterrupt``;
- a closed standard output raises ``BrokenPipeError`` from the next print; the
  console script then ends the process by SIGPIPE, silently, as a shell expects
  of ``velkor status | head -1``.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from collections.abc import Coroutine, Iterator
from contextlib import contextmanager
from types import FrameType

from velkor_api.cli import INTERRUPTED, INTERRUPTS  # noqa: F401 (INTERRUPTED: the tool imports it from here)

TYPE_CHECKING = False  # as in __init__: typing is not worth importing at run time
if TYPE_CHECKING:
    from typing import Any, TypeVar

    T = TypeVar("T")

BROKEN_PIPE = 128 + signal.SIGPIPE  # what a shell reports for a process ended by SIGPIPE


def _in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


@contextmanager
def signals_ignored() -> Iterator[None]:
    """A second Ctrl-C (or a hang-up) must not cut a cleanup short."""
    if not _in_main_thread():
        yield
        return
    previous = {signum: signal.signal(signum, signal.SIG_IGN) for signum in INTERRUPTS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextmanager
def signals_deferred() -> Iterator[None]:
    """Holds interrupts back while a block runs; one that came meanwhile is raised after it.

    Used around a store query (interrupting an event loop while the store's driver
    thread is mid-query leaves that thread reporting into a closed loop) and around
    starting a service (the service manager records a process only after spawning
    it). Recorded by a handler rather than blocked: a blocked signal mask would be
    inherited by the services, which then could not be stopped with SIGTERM.
    """
    if not _in_main_thread():
        yield
        return
    received: list[int] = []

    def record(signum: int, frame: FrameType | None) -> None:
        received.append(signum)

    previous = {signum: signal.signal(signum, record) for signum in INTERRUPTS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    if received:
        raise KeyboardInterrupt


def run(operation: Coroutine[Any, Any, T]) -> T:
    """Runs one awaited operation to its end; an interrupt takes effect right after it.

    For a process that goes on after an interrupt (the demo cleans up): the store's
    driver thread is never left mid-query.
    """
    import asyncio  # here: --help and the log reader never need an event loop

    with signals_deferred():
        return asyncio.run(operation)


def run_to_exit(operation: Coroutine[Any, Any, T]) -> T:
    """Runs one awaited operation; an interrupt stops it at once, and the process ends.

    A command may wait long for the store (another program's write lock, up to the
    busy timeout), so Ctrl-C must not wait for the query. SQLite undoes the unfinished
    transaction; the store's driver thread may still report into the closed event loop
    before the process is gone, which is nothing anyone needs to read.
    """
    import asyncio

    loop = asyncio.new_event_loop()
    try:
        result = loop.run_until_complete(operation)
    except KeyboardInterrupt:
        # Left as it is: closing the loop would first cancel the operation, whose store
        # session then waits for the driver thread to finish the query before rolling back.
        threading.excepthook = lambda args: None
        raise
    except BaseException:
        loop.close()
        raise
    try:
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    return result


def silence_stdout() -> None:
    """Points standard output at /dev/null once its reader is gone.

    Whatever is printed afterwards (a cleanup's messages, the interpreter's final
    flush) then goes nowhere instead of raising BrokenPipeError again.
    """
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


def end_by_broken_pipe() -> None:
    """Ends the process by SIGPIPE, silently: the status ``git log | head`` leaves too."""
    silence_stdout()
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(BROKEN_PIPE)  # not reached where SIGPIPE ends processes, as everywhere on Linux
