"""What the server knows: users, login sessions, API tokens and bug reports.

Secrets are kept only as hashes: passwords salted and stretched, session and API
tokens as SHA-256 digests (they are long random values, so a plain digest is
enough). A token value exists only in the response that hands it out. Sessions
and API tokens expire; a login of an unknown user costs what a wrong password
costs, so that response times do not tell which users exist.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone

_PASSWORD_ITERATIONS = 100_000
API_TOKEN_PREFIX = "vkt_"
SESSION_LIFETIME = timedelta(hours=12)
TOKEN_LIFETIME = timedelta(days=90)
# What one sender's bug reports may hold in memory; the oldest go first.
MAX_REPORT_BYTES_PER_SENDER = 4 * 1024 * 1024
# Failed logins one address may make within LOGIN_WINDOW_SECONDS before it has to wait.
LOGIN_FAILURES_ALLOWED = 5
LOGIN_WINDOW_SECONDS = 60.0
MAX_REQUESTS_KEPT = 10_000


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


# Checked against when the user is unknown, so that the answer takes as long as for a wrong password.
_DUMMY_SALT = secrets.token_bytes(16)
_DUMMY_HASH = _password_hash(secrets.token_urlsafe(16), _DUMMY_SALT)


@dataclass(frozen=True)
class StoredToken:
    uid: str
    name: str
    owner_sub: str
    token_sha256: str
    created_at: datetime
    expires_at: datetime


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


def _report_size(report: ReceivedBugReport) -> int:
    return len(report.subject) + len(report.description)


@dataclass(frozen=True)
class ReceivedRequest:
    method: str
    path: str  # without the query string
    status: int


class ServerState:
    """All mutable server data, guarded by one lock (requests run on many threads)."""

    def __init__(
        self, session_lifetime: timedelta = SESSION_LIFETIME, token_lifetime: timedelta = TOKEN_LIFETIME
    ) -> None:
        self._lock = threading.Lock()
        self.session_lifetime = session_lifetime
        self.token_lifetime = token_lifetime
        self._users: dict[str, UserAccount] = {}  # by username
        self._sessions: dict[str, tuple[str, datetime]] = {}  # session-token digest -> (user sub, expiry)
        self._login_failures: dict[str, deque[float]] = {}  # client address -> monotonic times
        self._tokens: dict[str, StoredToken] = {}  # by uid
        self._bug_reports: list[ReceivedBugReport] = []
        self._report_bytes: dict[str | None, int] = {}  # by sender
        # The latest requests only, for tests and the demo: a log that only grows is a leak.
        self._requests: deque[ReceivedRequest] = deque(maxlen=MAX_REQUESTS_KEPT)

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
        if account is None:
            hmac.compare_digest(_password_hash(password, _DUMMY_SALT), _DUMMY_HASH)
            return None
        return account if account.password_matches(password) else None

    def login_allowed(self, address: str) -> float:
        """0 when ``address`` may try to log in now, else the seconds it has to wait."""
        now = time.monotonic()
        with self._lock:
            failures = self._login_failures.get(address)
            if failures is None:
                return 0.0
            while failures and failures[0] <= now - LOGIN_WINDOW_SECONDS:
                failures.popleft()
            if not failures:
                del self._login_failures[address]
                return 0.0
            if len(failures) < LOGIN_FAILURES_ALLOWED:
                return 0.0
            return failures[0] + LOGIN_WINDOW_SECONDS - now

    def login_failed(self, address: str) -> None:
        with self._lock:
            self._login_failures.setdefault(address, deque(maxlen=LOGIN_FAILURES_ALLOWED)).append(time.monotonic())

    def open_session(self, sub: str) -> str:
        session_token = secrets.token_urlsafe(32)
        with self._lock:
            now = _now()
            # Expired sessions are dropped here, so that they cannot pile up.
            for digest in [d for d, (_, expiry) in self._sessions.items() if expiry <= now]:
                del self._sessions[digest]
            self._sessions[token_digest(session_token)] = (sub, now + self.session_lifetime)
        return session_token

    def close_session(self, session_token: str) -> bool:
        with self._lock:
            return self._sessions.pop(token_digest(session_token), None) is not None

    def session_user(self, session_token: str) -> UserAccount | None:
        digest = token_digest(session_token)
        with self._lock:
            entry = self._sessions.get(digest)
            if entry is None:
                return None
            sub, expiry = entry
            if expiry <= _now():
                del self._sessions[digest]
                return None
            return next((user for user in self._users.values() if user.sub == sub), None)

    # API tokens

    def issue_token(self, owner_sub: str, name: str) -> tuple[StoredToken, str]:
        """A new token record and the token value, which is not kept."""
        value = API_TOKEN_PREFIX + secrets.token_urlsafe(32)
        created_at = _now()
        record = StoredToken(
            uid=str(uuid.uuid4()),
            name=name,
            owner_sub=owner_sub,
            token_sha256=token_digest(value),
            created_at=created_at,
            expires_at=created_at + self.token_lifetime,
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
        found = next((t for t in tokens if hmac.compare_digest(t.token_sha256, digest)), None)
        return found if found is not None and found.expires_at > _now() else None

    @property
    def tokens(self) -> list[StoredToken]:
        with self._lock:
            return list(self._tokens.values())

    # bug reports and the request log

    def add_bug_report(self, subject: str, description: str, reported_by: str | None) -> ReceivedBugReport:
        with self._lock:
            report = ReceivedBugReport(
                id=self._bug_reports[-1].id + 1 if self._bug_reports else 1,
                subject=subject,
                description=description,
                reported_by=reported_by,
                received_at=_now(),
            )
            self._bug_reports.append(report)
            held = self._report_bytes.get(reported_by, 0) + _report_size(report)
            self._report_bytes[reported_by] = held
            if held > MAX_REPORT_BYTES_PER_SENDER:
                self._drop_oldest_reports_of(reported_by)
        return report

    def _drop_oldest_reports_of(self, sender: str | None) -> None:
        # Called with the lock held, only when the sender is over the limit: its oldest reports
        # go until what it holds fits again (the newest one always stays).
        held = self._report_bytes[sender]
        kept = []
        for report in self._bug_reports:
            if report.reported_by == sender and held > MAX_REPORT_BYTES_PER_SENDER and report is not self._bug_reports[-1]:
                held -= _report_size(report)
            else:
                kept.append(report)
        self._bug_reports = kept
        self._report_bytes[sender] = held

    def bug_reports_of(self, sender: str) -> list[ReceivedBugReport]:
        with self._lock:
            return [report for report in self._bug_reports if report.reported_by == sender]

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
