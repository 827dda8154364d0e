"""What the server knows: users, login sessions, API tokens and bug reports.

Secrets are kept only as hashes: passwords salted and stretched, session and API
tokens as SHA-256 digests (they are long random values, so a plain digest is
enough). A token value exists only in the response that hands it out.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
import threading
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone

_PASSWORD_ITERATIONS = 100_000
API_TOKEN_PREFIX = "vkt_"


def token_digest(value: str) -> str:
    return hashlib.sha256(value.encode("utf-8")).hexdigest()


def _password_hash(password: str, salt: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, _PASSWORD_ITERATIONS)


def _now() -> datetime:
    return datetime.now(timezone.utc)


@dataclass(frozen=True)
class UserAccount:
    sub: str  # stable subject identifier, what clients key their local records by
    username: str
    firstname: str | None
    lastname: str | None
    password_salt: bytes = field(repr=False)
    password_hash: bytes = field(repr=False)

    def password_matches(self, password: str) -> bool:
        return hmac.compare_digest(_password_hash(password, self.password_salt), self.password_hash)


@dataclass(frozen=True)
class StoredToken:
    uid: str
    name: str
    owner_sub: str
    token_sha256: str
    created_at: datetime


@dataclass(frozen=True)
class ReceivedBugReport:
    id: int
    subject: str
    description: str
    reported_by: str | None  # subject id of the logged-in sender, None when anonymous
    received_at: datetime

    def to_json(self) -> dict[str, object]:
        return {
            "id": self.id,
            "subject": self.subject,
            "description": self.description,
            "reported_by": self.reported_by,
            "received_at": self.received_at.isoformat(),
        }


@dataclass(frozen=True)
class ReceivedRequest:
    method: str
    path: str  # without the query string
    status: int


class ServerState:
    """All mutable server data, guarded by one lock (requests run on many threads)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._users: dict[str, UserAccount] = {}  # by username
        self._sessions: dict[str, str] = {}  # session-token digest -> user sub
        self._tokens: dict[str, StoredToken] = {}  # by uid
        self._bug_reports: list[ReceivedBugReport] = []
        self._requests: list[ReceivedRequest] = []

    # users and sessions

    def add_user(self, username: str, password: str, firstname: str | None, lastname: str | None) -> str:
        salt = secrets.token_bytes(16)
        with self._lock:
            existing = self._users.get(username)
            # Re-adding a user changes the password and names but keeps the subject id.
            sub = existing.sub if existing else str(uuid.uuid4())
            self._users[username] = UserAccount(
                sub=sub,
                username=username,
                firstname=firstname,
                lastname=lastname,
                password_salt=salt,
                password_hash=_password_hash(password, salt),
            )
        return sub

    def authenticate(self, username: str, password: str) -> UserAccount | None:
        with self._lock:
            account = self._users.get(username)
        if account is None or not account.password_matches(password):
            return None
        return account

    def open_session(self, sub: str) -> str:
        session_token = secrets.token_urlsafe(32)
        with self._lock:
            self._sessions[token_digest(session_token)] = sub
        return session_token

    def close_session(self, session_token: str) -> bool:
        with self._lock:
            return self._sessions.pop(token_digest(session_token), None) is not None

    def session_user(self, session_token: str) -> UserAccount | None:
        digest = token_digest(session_token)
        with self._lock:
            sub = self._sessions.get(digest)
            if sub is None:
                return None
            return next((user for user in self._users.values() if user.sub == sub), None)

    # API tokens

    def issue_token(self, owner_sub: str, name: str) -> tuple[StoredToken, str]:
        """A new token record and the token value, which is not kept."""
        value = API_TOKEN_PREFIX + secrets.token_urlsafe(32)
        record = StoredToken(
            uid=str(uuid.uuid4()),
            name=name,
            owner_sub=owner_sub,
            token_sha256=token_digest(value),
            created_at=_now(),
        )
        with self._lock:
            self._tokens[record.uid] = record
        return record, value

    def token_owner(self, uid: str) -> str | None:
        """The subject of the user who owns the token, or None when it is unknown."""
        with self._lock:
            record = self._tokens.get(uid)
            return record.owner_sub if record is not None else None

    def revoke_token(self, uid: str, owner_sub: str | None = None) -> bool:
        """Forget the token; with ``owner_sub``, only if that user owns it."""
        with self._lock:
            record = self._tokens.get(uid)
            if record is None or (owner_sub is not None and record.owner_sub != owner_sub):
                return False
            del self._tokens[uid]
            return True

    def find_token(self, value: str) -> StoredToken | None:
        digest = token_digest(value)
        with self._lock:
            tokens = list(self._tokens.values())
        # Constant-time comparison, so the digest is not guessable from response times.
        return next((t for t in tokens if hmac.compare_digest(t.token_sha256, digest)), None)

    @property
    def tokens(self) -> list[StoredToken]:
        with self._lock:
            return list(self._tokens.values())

    # bug reports and the request log

    def add_bug_report(self, subject: str, description: str, reported_by: str | None) -> ReceivedBugReport:
        with self._lock:
            report = ReceivedBugReport(
                id=len(self._bug_reports) + 1,
                subject=subject,
                description=description,
                reported_by=reported_by,
                received_at=_now(),
            )
            self._bug_reports.append(report)
        return report

    @property
    def bug_reports(self) -> list[ReceivedBugReport]:
        with self._lock:
            return list(self._bug_reports)

    def record_request(self, method: str, path: str, status: int) -> None:
        with self._lock:
            self._requests.append(ReceivedRequest(method, path, status))

    @property
    def requests(self) -> list[ReceivedRequest]:
        with self._lock:
            return list(self._requests)
