"""The logged-in user's API tokens over HTTP: the operations of ``kestrins``."""

from __future__ import annotations

from typing import Annotated

from fastapi import APIRouter, Body, Path, Response, status

from velkor_api.app.api.operations import await_operation
from velkor_api.app.api.responses import ACCESS_STATUSES, problems
from velkor_api.app.schemas.auth.local.kestrins import APITokenCheckResponse, APITokenCreateResponse, APITokenReadLocal
from velkor_api.app.schemas.http import TokenCreateRequest
from velkor_api.python_api.auth.local import kestrins

router = APIRouter(prefix="/api/v1/tokens", tags=["API tokens"], responses=problems(*ACCESS_STATUSES))

TokenUid = Annotated[str, Path(description="The token's uid, as the listing shows it.")]


@router.get("", summary="The API tokens stored locally")
async def list_kestrins() -> list[APITokenReadLocal]:
    return await await_operation(kestrins.list_kestrins)


@router.post(
    "",
    summary="Create an API token for the logged-in user",
    status_code=status.HTTP_201_CREATED,
    responses=problems(409, 502, 503),
)
async def create_api_token(request: Annotated[TokenCreateRequest, Body()] = TokenCreateRequest()) -> APITokenCreateResponse:
    return await await_operation(kestrins.create_api_token, request.name)


@router.delete(
    "/{api_key_uid}",
    summary="Revoke an API token on the server and remove it locally",
    status_code=status.HTTP_204_NO_CONTENT,
    response_class=Response,
    responses=problems(404, 502, 503),
)
async def delete_api_token(api_key_uid: TokenUid) -> None:
    await await_operation(kestrins.delete_api_token, api_key_uid)


@router.get("/{api_key_uid}/check", summary="Ask the server whether an API token is valid", responses=problems(404, 503))
async def check_api_token(api_key_uid: TokenUid) -> APITokenCheckResponse:
    return await await_operation(kestrins.check_api_token, api_key_uid)
