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

    def optional_user(request: Request) -> UserAccount | None:
        # A stale session must not stop a bug report from arriving: it is sent anonymously.
        try:
            session_token = _bearer_token(request)
        except ApiError:
            return None
        return state.session_user(session_token) if session_token else None

    def login(request: Request) -> Response:
        body = _parse(LoginBody, request)
        user = state.authenticate(body.username, body.password)
        if user is None:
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
        body = _parse(BugReportBody, request)
        user = optional_user(request)
        report = state.add_bug_report(body.subject, body.description, user.sub if user else None)
        return Response(201, report.to_json())

    def list_bug_reports(request: Request) -> Response:
        return Response(200, [report.to_json() for report in state.bug_reports])

    def create_token(request: Request) -> Response:
        user = require_user(request)
        body = _parse(TokenCreateBody, request)
        record, value = state.issue_token(user.sub, body.name)
        return Response(201, {"uid": record.uid, "name": record.name, "api_token": value})

    def delete_token(request: Request) -> Response:
        user = require_user(request)
        uid = request.path_params["uid"]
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
