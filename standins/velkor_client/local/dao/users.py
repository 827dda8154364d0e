"""Local user rows."""

from __future__ import annotations

from sqlalchemy import select
from sqlalchemy.orm import Session

from velkor_client.local.models.tables import Users


class UsersDAO:
    def get(self, user_sub: str, session: Session) -> Users | None:
        return session.scalars(select(Users).where(Users.username == user_sub)).one_or_none()

    def upsert(self, user_sub: str, firstname: str | None, lastname: str | None, session: Session) -> Users:
        """The user's row with these names, created when missing (its token is kept)."""
        user = self.get(user_sub, session)
        if user is None:
            user = Users(username=user_sub)
            session.add(user)
        user.firstname = firstname
        user.lastname = lastname
        session.flush()
        return user


dao_users = UsersDAO()
