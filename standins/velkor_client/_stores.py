"""The engines of the suite's SQLite files, kept by one rule for every package that has one.

Each store file has one engine, so a session costs a pool checkout, not a new connection.
The file is made for the owner only when missing, and checked at every use (``_files``).
An engine is used while its file is the one its schema was prepared on (same device and
inode, never missing in between): a file deleted or replaced gets a fresh engine, since the
pooled connections still hold the old one. Engines of other files beyond the most recent
few are retired. Retired engines are handed back to the caller to dispose of, because a
synchronous and an asynchronous engine are disposed of differently.

Sessions follow one rule too: committed when the block succeeds, rolled back when it
raises, the error always raised again, and each one counted while it is open, so a caller
can tell that every session it opened was left.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Generic, TypeVar

from velkor_client._files import create_private_file

# Engines of other store files kept open; the least recently used beyond this are retired.
MAX_OPEN_STORES = 4

EngineT = TypeVar("EngineT")


def _file_id(path: Path) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return (status.st_dev, status.st_ino)


class StoreEngines(Generic[EngineT]):
    """One engine per store file, made by ``create``, and the count of open sessions."""

    def __init__(self, create: Callable[[Path], EngineT]) -> None:
        self._create = create
        self._engines: dict[Path, EngineT] = {}  # least recently used first
        # The file (device, inode) each engine's schema was prepared on.
        self._ready: dict[Path, tuple[int, int]] = {}
        self._retired: list[EngineT] = []
        self._lock = threading.Lock()
        self._open_sessions = 0

    def engine(self, path: Path) -> tuple[EngineT, bool]:
        """The engine of the file at ``path``, and whether its schema is prepared on that file.

        When it is not, the caller prepares it and calls ``mark_ready``; either way it then
        disposes of the ``retired`` engines.
        """
        with self._lock:
            missing = not os.path.lexists(path)
            create_private_file(path)
            file_id = _file_id(path)
            engine = self._engines.pop(path, None)
            ready_on = self._ready.get(path)
            if engine is not None and (missing or ready_on not in (None, file_id)):
                self._retire(path, engine)
                engine = None
            if engine is None:
                engine = self._create(path)
            self._engines[path] = engine
            for other in list(self._engines)[:-MAX_OPEN_STORES]:
                self._retire(other, self._engines[other])
            return engine, ready_on is not None and ready_on == file_id

    def mark_ready(self, path: Path, engine: EngineT) -> None:
        """Records that ``engine``'s schema is prepared on the file now at ``path``."""
        with self._lock:
            file_id = _file_id(path)
            if file_id is not None and self._engines.get(path) is engine:
                self._ready[path] = file_id

    def cached(self, path: Path) -> EngineT | None:
        """The engine kept for ``path``, if any (without touching the file)."""
        return self._engines.get(path)

    def retired(self) -> list[EngineT]:
        """The engines dropped since the last call, for the caller to dispose of."""
        with self._lock:
            retired, self._retired = self._retired, []
        return retired

    def retire_all(self) -> list[EngineT]:
        """Drops every engine (the next session starts afresh); returns them to dispose of."""
        with self._lock:
            for path, engine in list(self._engines.items()):
                self._retire(path, engine)
        return self.retired()

    def _retire(self, path: Path, engine: EngineT) -> None:
        # Sessions still open on a retired engine finish on their connections.
        self._engines.pop(path, None)
        self._ready.pop(path, None)
        self._retired.append(engine)

    @property
    def open_sessions(self) -> int:
        """How many sessions on these stores are open right now."""
        return self._open_sessions

    @contextmanager
    def counted(self) -> Iterator[None]:
        """Counts one session while the block runs."""
        with self._lock:
            self._open_sessions += 1
        try:
            yield
        finally:
            with self._lock:
                self._open_sessions -= 1
