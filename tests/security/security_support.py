"""Helpers of the security tests."""

from __future__ import annotations

import traceback


def everything_shown(error: BaseException) -> str:
    """All a user or a log could see of ``error``: its traceback with every error it was
    raised from or during, and the repr of each."""
    texts = ["".join(traceback.format_exception(error))]
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts.append(repr(error))
        error = error.__cause__ or error.__context__
    return "\n".join(texts)
