"""Sessions on the client's local SQLite database, ``<data dir>/client.db``.

The file holds API tokens, so it is created for the owner only (SQLite gives its
journal files the same mode), and every session first checks that it is still a
file of the user's own that no one else may write (one that others may read is
tightened). The engine hides statement parameters from its errors: they hold
token values. The path is resolved at every call, because the data folder
follows ``VELKOR_HOME``; one engine is kept per path.
"""

from __future__ import annotations

import os
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

from sqlalchemy import Engine, create_engine
from sqlalchemy.orm import Session

from velkor_client._files import create_private_file
from velkor_client.local.model import Base
from velkor_client.settings.folders import get_data_dir

DATABASE_FILE_NAME = "client.db"
_BUSY_TIMEOUT_SECONDS = 30

_engines: dict[Path, Engine] = {}
_engines_lock = threading.Lock()


def get_database_path() -> Path:
    # The folder is resolved, not the file: a link planted as the file must be seen, not followed.
    return get_data_dir().resolve() / DATABASE_FILE_NAME


def _engine_for(path: Path) -> Engine:
    with _engines_lock:
        engine = _engines.get(path)
        missing = not os.path.lexists(path)
        create_private_file(path)  # also the check of an existing file, at every use
        if engine is not None and not missing:
            return engine
        if engine is not None:
            # The file went away under a cached engine: start over on a new one.
            engine.dispose()
        engine = create_engine(
            f"sqlite:///{path}", connect_args={"timeout": _BUSY_TIMEOUT_SECONDS}, hide_parameters=True
        )
        Base.metadata.create_all(engine)
        _engines[path] = engine
        return engine


@contextmanager
def get_db_session_context() -> Iterator[Session]:
    """A session on the local database: committed when the block succeeds,
    rolled back when it raises; the error always reaches the caller."""
    engine = _engine_for(get_database_path())
    # Objects stay readable after the block, without a new query.
    with Session(engine, expire_on_commit=False) as session:
        try:
            yield session
            session.commit()
        except BaseException:
            session.rollback()
            raise


def dispose_engines() -> None:
    """Close every cached engine (tests, or before the data folder is removed)."""
    with _engines_lock:
        for engine in _engines.values():
            engine.dispose()
        _engines.clear()
