"""What goes wrong for a user, as one line that names the problem and the fix.

Everything here is imported while an error is being handled, so that starting
the tool stays light.
"""

from __future__ import annotations

import os
import sqlite3
import sys
from pathlib import Path

PROG = "velkor"
LOGIN_HINT = f"log in with '{PROG} login SERVER_URL USERNAME'"

# The tool's own advice after the message of an error, by the error's class name.
# The messages themselves stay the ones the modules and packages give.
HINTS = {
    "SyncAgentNotInstalledError": f"install it with '{PROG} services install'",
    "ServiceNotInstalledError": f"install the services with '{PROG} services install'",
    "NoUserLoggedInError": LOGIN_HINT,
    "NotLoggedInError": LOGIN_HINT,
    "NoServerConfiguredError": f"'{PROG} login SERVER_URL USERNAME'",
    "SyncSourceNotFoundError": f"'{PROG} sources list' shows the sources, '{PROG} sources add NAME PATH' adds one",
    "SyncItemNotFoundError": f"'{PROG} items SOURCE_ID' lists the items of a source",
    "SyncStatusErrorRecordNotFoundError": f"'{PROG} errors' lists the error log",
    "TokenNotFoundError": f"'{PROG} tokens' lists the tokens stored here",
    "ServerUnreachableError": f"is the server running? ('{PROG} server' runs one to try things out)",
    "ServerConnectionError": f"is the server running? ('{PROG} server' runs one to try things out)",
    "LogFileNotFoundError": f"the service writes it once it runs ('{PROG} services install')",
}


class UserError(Exception):
    """A mistake of the user's that the tool itself found; the message names the fix."""


def _user_error_classes() -> tuple[type[BaseException], ...]:
    from velkor_api.app.exceptions.base import VelkorAppError
    from velkor_client.exceptions import (
        APIKeyInvalidException,
        InsecurePathError,
        MalformedCredentialError,
        NoServerConfiguredError,
        NotLoggedInError,
        RemoteServerError,
        TokenNotStoredError,
    )
    from velkor_service_manager.exceptions import ServiceManagerError
    from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError

    return (
        UserError,
        VelkorAppError,  # the application's refusals, with their fixed messages
        ConnectionError,  # the client library's "cannot reach the server"
        RemoteServerError,
        NotLoggedInError,
        NoServerConfiguredError,
        APIKeyInvalidException,
        InsecurePathError,  # a file of the home that someone else could have placed
        MalformedCredentialError,
        TokenNotStoredError,
        SyncItemNotFoundError,  # the store's answer to an unknown id
        SyncSourceNotFoundError,
        ServiceManagerError,
    )


def _with_hint(error: BaseException) -> str:
    # The message stays word for word what the module or package said; the hint follows it.
    message = str(error).rstrip()
    hint = HINTS.get(type(error).__name__)
    return message if hint is None else f"{message} ({hint})"


def _existing_user_name() -> str | None:
    try:
        from velkor_client.settings.user_settings import get_user_settings

        return get_user_settings().username
    except Exception:  # noqa: BLE001 (only a nicer message is at stake)
        return None


def home_folder() -> Path:
    """The suite's root folder, as the client library resolves it, without creating it."""
    from velkor_client.settings.folders import HOME_ENV

    return Path(os.environ.get(HOME_ENV) or Path.home() / ".velkor")


def _damaged_database() -> Path | None:
    """The first of the suite's SQLite files that SQLite cannot read, if any."""
    root = home_folder()
    for path in (root / "data" / "vantel.db", root / "data" / "client.db"):
        if not path.is_file():
            continue
        try:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as connection:
                connection.execute("PRAGMA quick_check").fetchall()
        except sqlite3.DatabaseError:
            return path
    return None


def _damaged_settings() -> Path | None:
    from velkor_client.settings.user_settings import SETTINGS_FILE_NAME, UserSettings

    path = home_folder() / "config" / SETTINGS_FILE_NAME
    try:
        UserSettings.model_validate_json(path.read_bytes())
    except OSError:
        return None
    except Exception:  # noqa: BLE001 (whatever the parser says, the file is unusable)
        return path
    return None


def _move_aside(path: Path, what: str) -> str:
    return f"move it aside (mv '{path}' '{path}.damaged') and {what}"


def describe(error: BaseException) -> str | None:
    """The one line to show for ``error``, or None for a fault of the tool (a traceback helps then)."""
    if isinstance(error, _user_error_classes()):
        if type(error).__name__ == "UserAlreadyHasTokenError":
            name = _existing_user_name()
            who = f"User '{name}'" if name else "The logged-in user"
            return f"{who} already has a local API token: delete it first ('{PROG} tokens' shows its UID)"
        return _with_hint(error)
    sqlalchemy_exc = sys.modules.get("sqlalchemy.exc")
    if sqlalchemy_exc is not None and isinstance(error, sqlalchemy_exc.DatabaseError):
        cause = getattr(error, "orig", None) or error
        if "database is locked" in str(cause):
            # Another process held the store's write lock past the busy timeout.
            return f"the store is busy ({cause}): another program is writing to it; try again in a moment"
        damaged = _damaged_database()
        if damaged is not None:
            return (
                f"the store {damaged} is damaged ({cause}): "
                + _move_aside(damaged, "run the command again (a new, empty store is made)")
            )
        return None
    if isinstance(error, (ValueError, UnicodeDecodeError)):
        settings = _damaged_settings()
        if settings is not None:
            return f"the settings file {settings} is damaged: " + _move_aside(settings, LOGIN_HINT)
        return None
    if isinstance(error, OSError) and error.filename is not None:
        # The file system refused (permissions, a full disk, a file where a folder belongs).
        return f"{error.strerror or error}: {error.filename}"
    return None
