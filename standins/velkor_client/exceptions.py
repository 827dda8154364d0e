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
