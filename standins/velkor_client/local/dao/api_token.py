"""The API token record kept on a local user's row (one per user)."""

from __future__ import annotations

from sqlalchemy import select
from sqlalchemy.orm import Session

from velkor_client.local.dao.users import dao_users
from velkor_client.local.models.kestrins import APIKeyInfo
from velkor_client.local.models.tables import Users


class APITokenDAO:
    def read(self, user_sub: str, session: Session) -> APIKeyInfo | None:
        """The user's token, None when the user is unknown or holds none."""
        user = dao_users.get(user_sub, session)
        if user is None or not user.api_token:
            return None
        return APIKeyInfo.model_validate(user.api_token)

    def find(self, uid: str, session: Session) -> APIKeyInfo | None:
        """The token with the server id ``uid``, whoever holds it; None when none does."""
        for user in session.scalars(select(Users).where(Users.api_token.isnot(None))).all():
            if user.api_token and user.api_token.get("uid") == uid:
                return APIKeyInfo.model_validate(user.api_token)
        return None

    def write(self, user_sub: str, info: APIKeyInfo, session: Session) -> None:
        """Store ``info`` as the user's token, replacing any; creates the user row when missing."""
        user = dao_users.get(user_sub, session)
        if user is None:
            user = dao_users.upsert(user_sub, None, None, session)
        # A new dict, so the JSON column sees the change.
        user.api_token = info.model_dump(mode="json")
        session.flush()

    def delete(self, user: str, session: Session) -> bool:
        """Clear the token of user ``user`` (a user_sub); False when there was none."""
        row = dao_users.get(user, session)
        if row is None or row.api_token is None:
            return False
        row.api_token = None
        session.flush()
        return True


dao_api_token = APITokenDAO()
