"""The logged-in user and the server address, kept in the config folder.

The settings file holds the session token, so it is written for the owner only.
Logging in and out, which write them, are the server's session endpoints
(``velkor_client.remote.endpoints.auth``).
"""

from __future__ import annotations

from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field, ValidationError

from velkor_client._files import read_private_text, write_private_text
from velkor_client.exceptions import NoServerConfiguredError, NotLoggedInError
from velkor_client.settings.folders import get_config_dir

SETTINGS_FILE_NAME = "user_settings.json"


class UserSettings(BaseModel):
    # Unknown keys (from a newer client) are dropped rather than refused; a validation error
    # quotes no input, since the input holds the session token.
    # Built on first use, as a command that never reads the settings pays nothing for them.
    model_config = ConfigDict(extra="ignore", hide_input_in_errors=True, defer_build=True)

    user_sub: str | None = None  # subject id of the logged-in user, None when nobody is
    username: str | None = None  # the name the user logged in with
    server_url: str | None = None  # base URL of the remote server, without a trailing "/"
    session_token: str | None = Field(default=None, repr=False)

    def require_server_url(self) -> str:
        if not self.server_url:
            raise NoServerConfiguredError("No server URL configured; log in first.")
        return self.server_url

    def session_headers(self) -> dict[str, str]:
        """The Authorization header of the logged-in user."""
        if not self.user_sub or not self.session_token:
            raise NotLoggedInError("No user is logged in; log in first.")
        return {"Authorization": f"Bearer {self.session_token}"}


def get_settings_path() -> Path:
    return get_config_dir() / SETTINGS_FILE_NAME


def get_user_settings() -> UserSettings:
    """The saved settings; empty settings when none were saved yet."""
    path = get_settings_path()
    try:
        text = read_private_text(path)
    except FileNotFoundError:
        return UserSettings()
    try:
        return UserSettings.model_validate_json(text)
    except ValidationError:
        # Not the validation error's text: even without its input it is of no use to the user.
        raise ValueError(f"The settings file {path} is damaged; log in again to rewrite it.") from None


def save_user_settings(settings: UserSettings) -> None:
    write_private_text(get_settings_path(), settings.model_dump_json(indent=2))
