"""The ``velkor`` command-line tool (console script ``velkor``, or ``python -m velkor_api``)."""

from __future__ import annotations

import os
import signal

# Spelled out rather than imported: `typing` alone costs --help more than a tenth of its time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import FrameType
    from typing import Any, NoReturn

__all__ = ["build_parser", "console_main", "main"]

# Signals that end the tool the way Ctrl-C does.
INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
INTERRUPTED = 130  # the status of a command ended by an interrupt, as shells report Ctrl-C


def _interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def interrupt_on_signals() -> None:
    """SIGTERM and SIGHUP unwind the tool like Ctrl-C, so that its cleanup runs."""
    for signum in INTERRUPTS:
        signal.signal(signum, _interrupt)


def console_main() -> NoReturn:
    """The console script: interrupts are caught from the first moment, before any other
    module of the tool is imported (until then the interpreter's own handler would print a
    traceback)."""
    interrupt_on_signals()
    try:
        from velkor_api.cli import app
    except KeyboardInterrupt:
        os._exit(INTERRUPTED)  # nothing started yet, so nothing to clean up
    app.console_main()


def __getattr__(name: str) -> Any:
    # The tool itself is imported on first use.
    if name in ("build_parser", "main"):
        from velkor_api.cli import app

        return getattr(app, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
