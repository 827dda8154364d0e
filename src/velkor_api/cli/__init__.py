"""The ``velkor`` command-line tool (console script ``velkor``, or ``python -m velkor_api``)."""

from __future__ import annotations

import os
# Spelled out rather than imported: `typing` alone costs --help more than a tenth of its time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NoReturn

__all__ = ["build_parser", "console_main", "main"]


def console_main() -> NoReturn:
    """The console script: interrupts are caught from the first moment, before the tool is imported."""
    from velkor_api.cli.process import INTERRUPTED, interrupt_on_signals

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
