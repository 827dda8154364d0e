"""The ``velkor`` command-line tool (console script ``velkor``, or ``python -m velkor_api``)."""

from velkor_api.cli.app import build_parser, console_main, main

__all__ = ["build_parser", "console_main", "main"]
