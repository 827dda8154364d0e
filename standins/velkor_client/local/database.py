"""Sessions on the client's local SQLite database, ``<data dir>/client.db``.

The file holds API tokens, so it is created for the owner only (SQLite gives its
journal files the same mode), and every session first checks that it is still a
file of the user's own that no one else may write (one that others may read is
tightened). The engine hides statement parameters from its errors: they hold
token values. The path is resolved at every call, because the data folder
follows ``VELKOR_HOME``. Engines and sessions follow the suite's one rule for
its SQLite files (``velkor_client._stores``).
"""

from __future__ import annotations

import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

from sqlalchemy import Engine, create_engine
from sqlalchemy.orm import Session

from velkor_client._stores import StoreEngines
from velkor_client.local.models.tables import Base
from velkor_client.settings.folders import get_data_dir

DATABASE_FILE_NAME = "client.db"
_BUSY_TIMEOUT_SECONDS = 30


def _create_engine(path: Path) -> Engine:
    return create_engine(f"sqlite:///{path}", connect_args={"timeout": _BUSY_TIMEOUT_SECONDS}, hide_parameters=True)


_engines: StoreEngines[Engine] = StoreEngines(_create_engine)
# Two threads never create the tables of one file at once.
_prepare_lock = threading.Lock()


def open_session_count() -> int:
    """How many local database sessions of this process are open right now."""
    return _engines.open_sessions


def get_database_path() -> Path:
    # The folder is resolved, not the file: a link planted as the file must be seen, not followed.
    return get_data_dir().resolve() / DATABASE_FILE_NAME


def _dispose(engines: list[Engine]) -> None:
    for engine in engines:
        engine.dispose()


def _ready_engine() -> Engine:
    path = get_database_path()
    with _prepare_lock:
        engine, ready = _engines.engine(path)
        _dispose(_engines.retired())
        if not ready:
            Base.metadata.create_all(engine)
            _engines.mark_ready(path, engine)
    return engine


@contextmanager
def get_db_session_context() -> Iterator[Session]:
    """A session on the local database: committed when the block succeeds,
    rolled back when it raises; the error always reaches the caller."""
    engine = _ready_engine()
    # Objects stay readable after the block, without a new query.
    with _engines.counted(), Session(engine, expire_on_commit=False) as session:
        try:
            yield session
        except BaseException:
            session.rollback()
            raise
        else:
            session.commit()


def dispose_engines() -> None:
    """Close every cached engine (tests, or before the data folder is removed)."""
    _dispose(_engines.retire_all())
