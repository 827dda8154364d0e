"""Errors of the client library.

None of them ever carries a token value or a password in its text.
"""

from __future__ import annotations

from http import HTTPStatus


class APIKeyInvalidException(Exception):
    """The server rejected an API token (unknown or revoked)."""

    def __init__(self, message: str = "The API token was rejected by the server.") -> None:
        super().__init__(message)


class RemoteServerError(Exception):
    """The server answered, but refused the request or answered something unusable."""

    def __init__(self, status: int, detail: str) -> None:
        self.status = status
        self.detail = detail
        try:
            phrase = f" {HTTPStatus(status).phrase}"
        except ValueError:
            phrase = ""
        super().__init__(f"{status}{phrase}: {detail}")


class ServerConnectionError(ConnectionError):
    """The server could not be reached (refused, reset, timed out, unknown host...).

    The underlying error is kept as ``__cause__``.
    """


class NotLoggedInError(Exception):
    """An operation needs a logged-in user and there is none."""


class NoServerConfiguredError(Exception):
    """An operation needs the server's address and none is configured."""


class InsecurePathError(PermissionError):
    """A file or folder of the suite's home that another user could have placed or changed:
    not owned by this user, writable by others, or a symbolic link. The text names the path
    and the fix."""


class MalformedCredentialError(ValueError):
    """A stored session or API token cannot be sent as it is (it holds control characters).

    The text never quotes the credential.
    """


class TokenNotStoredError(Exception):
    """A token created on the server could not be saved locally; the text says whether it
    was revoked on the server again."""
