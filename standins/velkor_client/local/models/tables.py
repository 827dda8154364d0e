"""Tables of the client's local database."""

from __future__ import annotations

from typing import Any

from sqlalchemy import JSON, String
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column


class Base(DeclarativeBase):
    pass


class Users(Base):
    """A user who has logged in on this machine."""

    __tablename__ = "users"

    id: Mapped[int] = mapped_column(primary_key=True)
    # The user's subject id on the server (what the settings call user_sub).
    username: Mapped[str] = mapped_column(String, unique=True, nullable=False)
    firstname: Mapped[str | None] = mapped_column(String, nullable=True)
    lastname: Mapped[str | None] = mapped_column(String, nullable=True)
    # The user's API token record {"uid", "name", "api_token", "server_url"}.
    # none_as_null: no token is SQL NULL (not JSON null), so "IS NOT NULL" finds holders.
    api_token: Mapped[dict[str, Any] | None] = mapped_column(JSON(none_as_null=True), nullable=True)

    def __repr__(self) -> str:
        # Never shows the token record.
        return f"Users(id={self.id!r}, username={self.username!r})"
