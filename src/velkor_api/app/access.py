"""Who may use the sync API: the local access token, the Host check and the CSRF rule.

- The service writes a fresh random token to a private file in the data folder
  when it starts. Every request but ``GET /health`` carries it: as a bearer
  header, or as the dashboard's cookie. The dashboard is opened once with the
  token in the query (``/?access_token=...``); that request is answered with the
  cookie (HttpOnly, SameSite=Strict) and a redirect to the same page without it,
  so the secret leaves the address bar and the history at once.
- The Host header must name the address the service bound, so a page of another
  site that resolves its own name to 127.0.0.1 (DNS rebinding) gets nothing.
- A change (any method but GET, HEAD and OPTIONS) takes a JSON body or none, and
  comes from no other origin; one authenticated by the cookie also carries the
  CSRF header, whose value the dashboard's pages hold. Browsers cannot send a
  JSON body or a custom header across sites without CORS, which is never granted.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import parse_qsl, urlencode

from starlette.datastructures import Headers, MutableHeaders
from starlette.requests import cookie_parser
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from velkor_api.app.exceptions.problem import problem_response, problem_type
from velkor_client._files import write_private_text
from velkor_client.settings.folders import get_data_dir

ACCESS_TOKEN_FILE_NAME = "sync_api.token"
ACCESS_COOKIE = "velkor_access"
ACCESS_QUERY = "access_token"
CSRF_HEADER = "x-csrf-token"
PUBLIC_PATHS = frozenset({"/health"})
SAFE_METHODS = frozenset({"GET", "HEAD", "OPTIONS"})

# Sent with every answer: no framing, no guessing of content types, no address in Referer.
_SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def get_access_token_path() -> Path:
    return get_data_dir() / ACCESS_TOKEN_FILE_NAME


def new_access_token() -> str:
    return secrets.token_urlsafe(32)


def write_access_token(token: str) -> Path:
    path = get_access_token_path()
    write_private_text(path, token + "\n")
    return path


def read_access_token() -> str | None:
    """The running service's token, or None when no service has written one."""
    try:
        return get_access_token_path().read_text(encoding="utf-8").strip() or None
    except FileNotFoundError:
        return None


@dataclass(frozen=True)
class Access:
    """The secret and the address of one running service."""

    token: str = field(repr=False)
    host: str  # "127.0.0.1:PORT", as the Host header must say it

    @property
    def origin(self) -> str:
        return f"http://{self.host}"

    @property
    def csrf_token(self) -> str:
        # Derived, so it needs no storage and changes with every start; it does not reveal the token.
        return hmac.new(self.token.encode(), b"velkor csrf", hashlib.sha256).hexdigest()

    def is_token(self, candidate: str | None) -> bool:
        return candidate is not None and hmac.compare_digest(candidate.encode(), self.token.encode())


def _refuse(status: int, title: str, detail: str, headers: dict[str, str] | None = None) -> ASGIApp:
    return problem_response(status, title, detail, type_uri=problem_type(title), headers=headers)


def _bearer(headers: Headers) -> str | None:
    scheme, _, value = headers.get("authorization", "").partition(" ")
    return value.strip() if scheme.lower() == "bearer" else None


def _media_type(headers: Headers) -> str:
    return headers.get("content-type", "").partition(";")[0].strip().lower()


def _has_body(headers: Headers) -> bool:
    return headers.get("content-length", "0") != "0" or "transfer-encoding" in headers


class AccessMiddleware:
    """Applies the rules above to every HTTP request before the application sees it."""

    def __init__(self, app: ASGIApp, access: Access) -> None:
        self.app = app
        self.access = access

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = MutableHeaders(scope=message)
                for name, value in _SECURITY_HEADERS.items():
                    headers.setdefault(name, value)
            await send(message)

        refusal = self._check(scope)
        handler = refusal if refusal is not None else self.app
        await handler(scope, receive, send_with_headers)

    def _check(self, scope: Scope) -> ASGIApp | None:
        access = self.access
        headers = Headers(scope=scope)
        if headers.get("host") != access.host:
            return _refuse(
                400, "Wrong Host header", f"This service answers only at {access.origin}/; use that address."
            )
        path: str = scope["path"]
        if path in PUBLIC_PATHS:
            return None
        method: str = scope["method"]

        query = parse_qsl(scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True)
        offered = [value for name, value in query if name == ACCESS_QUERY]
        if offered and method == "GET":
            return self._exchange_for_cookie(path, query, offered[-1])

        if access.is_token(_bearer(headers)):
            by_cookie = False
        elif access.is_token(cookie_parser(headers.get("cookie", "")).get(ACCESS_COOKIE)):
            by_cookie = True
        else:
            return _refuse(
                401,
                "Access token required",
                "Send the sync API's access token as a bearer header, "
                "or open the dashboard at the address 'velkor open' prints.",
                headers={"WWW-Authenticate": "Bearer"},
            )

        if method in SAFE_METHODS:
            return None
        origin = headers.get("origin")
        if origin is not None and origin != access.origin:
            return _refuse(403, "Cross-origin request refused", f"Changes are accepted only from {access.origin}.")
        if _has_body(headers) and _media_type(headers) != "application/json":
            return _refuse(415, "JSON body required", "Send the request body as JSON (Content-Type: application/json).")
        if by_cookie and not hmac.compare_digest(headers.get(CSRF_HEADER, "").encode(), access.csrf_token.encode()):
            return _refuse(
                403, "CSRF header required", "A change made with the dashboard's cookie needs its X-CSRF-Token header."
            )
        return None

    def _exchange_for_cookie(self, path: str, query: list[tuple[str, str]], offered: str) -> ASGIApp:
        if not self.access.is_token(offered):
            return _refuse(401, "Wrong access token", "Open the dashboard at the address 'velkor open' prints.")
        from starlette.responses import RedirectResponse

        rest = urlencode([(name, value) for name, value in query if name != ACCESS_QUERY])
        response = RedirectResponse(path + (f"?{rest}" if rest else ""), status_code=303)
        response.set_cookie(ACCESS_COOKIE, self.access.token, httponly=True, samesite="strict", path="/")
        return response
