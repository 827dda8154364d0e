"""The server's endpoints, registered on a ``Router`` by ``build_router``."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, ValidationError

from velkor_server.routing import ApiError, Request, Response, Router
from velkor_server.state import ServerState, UserAccount

_NAME_MAX_LENGTH = 200


class _Body(BaseModel):
    model_config = ConfigDict(extra="ignore", strict=True)


class LoginBody(_Body):
    username: str = Field(min_length=1)
    password: str


class BugReportBody(_Body):
    subject: str = Field(min_length=1)
    description: str


class TokenCreateBody(_Body):
    name: str = Field(min_length=1, max_length=_NAME_MAX_LENGTH)


def _parse(model: type[_Body], request: Request) -> Any:
    try:
        return model.model_validate(request.json_object())
    except ValidationError as error:
        # Name the fields and what is wrong, never the submitted values (a password may be one).
        problems = "; ".join(
            f"{'.'.join(str(part) for part in e['loc']) or 'body'}: {e['msg']}" for e in error.errors()
        )
        raise ApiError(422, f"Invalid request: {problems}") from None


def _bearer_token(request: Request) -> str | None:
    header = request.headers.get("Authorization")
    if not header:
        return None
    scheme, _, value = header.partition(" ")
    if scheme.lower() != "bearer" or not value.strip():
        raise ApiError(401, "Malformed Authorization header.", {"WWW-Authenticate": "Bearer"})
    return value.strip()


def _user_json(user: UserAccount) -> dict[str, Any]:
    return {"sub": user.sub, "username": user.username, "firstname": user.firstname, "lastname": user.lastname}


def build_router(state: ServerState) -> Router:
    router = Router()

    def require_user(request: Request) -> UserAccount:
        session_token = _bearer_token(request)
        user = state.session_user(session_token) if session_token else None
        if user is None:
            raise ApiError(401, "Not authenticated.", {"WWW-Authenticate": "Bearer"})
        return user

    def login(request: Request) -> Response:
        wait = state.login_allowed(request.client)
        if wait > 0:
            raise ApiError(429, "Too many failed logins; try again later.", {"Retry-After": str(int(wait) + 1)})
        body = _parse(LoginBody, request)
        user = state.authenticate(body.username, body.password)
        if user is None:
            state.login_failed(request.client)
            raise ApiError(401, "Invalid username or password.")
        return Response(200, {"session_token": state.open_session(user.sub), "user": _user_json(user)})

    def logout(request: Request) -> Response:
        session_token = _bearer_token(request)
        if session_token is None or not state.close_session(session_token):
            raise ApiError(401, "Not authenticated.", {"WWW-Authenticate": "Bearer"})
        return Response(204)

    def current_user(request: Request) -> Response:
        return Response(200, _user_json(require_user(request)))

    def create_bug_report(request: Request) -> Response:
        user = require_user(request)
        body = _parse(BugReportBody, request)
        report = state.add_bug_report(body.subject, body.description, user.sub)
        return Response(201, report.to_json())

    def list_bug_reports(request: Request) -> Response:
        # A report may describe the sender's setup: it is shown to its sender only.
        user = require_user(request)
        return Response(200, [report.to_json() for report in state.bug_reports_of(user.sub)])

    def create_token(request: Request) -> Response:
        user = require_user(request)
        body = _parse(TokenCreateBody, request)
        record, value = state.issue_token(user.sub, body.name)
        return Response(201, {"uid": record.uid, "name": record.name, "api_token": value})

    def delete_token(request: Request) -> Response:
        uid = request.path_params["uid"]
        key = request.headers.get("X-API-Key")
        if key is not None:
            # A token may revoke itself: its client may be logged in elsewhere by now.
            token = state.find_token(key)
            if token is None:
                if state.token_owner(uid) is None:
                    raise ApiError(404, "Token not found.")
                raise ApiError(401, "Invalid or revoked API token.")
            if token.uid != uid:
                raise ApiError(403, "An API token may revoke only itself.")
            state.revoke_token(uid)
            return Response(204)
        user = require_user(request)
        # Refused rather than reported unknown: a client counts an unknown token as revoked,
        # and another user's token must not look revoked while it still works.
        owner = state.token_owner(uid)
        if owner is not None and owner != user.sub:
            raise ApiError(403, "The token belongs to another user.")
        if not state.revoke_token(uid, owner_sub=user.sub):
            raise ApiError(404, "Token not found.")
        return Response(204)

    def check_token(request: Request) -> Response:
        value = request.headers.get("X-API-Key")
        if not value or state.find_token(value) is None:
            raise ApiError(401, "Invalid or revoked API token.")
        return Response(200, {"valid": True})

    router.add("POST", "/api/v1/auth/login", login)
    router.add("POST", "/api/v1/auth/logout", logout)
    router.add("GET", "/api/v1/auth/me", current_user)
    router.add("POST", "/api/v3/bug-reports", create_bug_report)
    router.add("GET", "/api/v3/bug-reports", list_bug_reports)
    router.add("POST", "/api/v1/tokens", create_token)
    router.add("POST", "/api/v1/tokens/check", check_token)
    router.add("DELETE", "/api/v1/tokens/{uid}", delete_token)
    return router
