"""The sync API: every public operation of the four modules over HTTP, and the dashboard.

``create_app(access)`` builds the application that the sync API service runs
with uvicorn on the loopback interface (``velkor_service_manager.programs.sync_api``).
"""

from __future__ import annotations

import importlib.resources
from pathlib import Path
from typing import Any

from fastapi import FastAPI
from fastapi.openapi.docs import get_swagger_ui_html
from fastapi.responses import HTMLResponse
from fastapi.staticfiles import StaticFiles

from velkor_api.app import dashboard
from velkor_api.app.access import PUBLIC_PATHS, Access, AccessMiddleware, new_access_token
from velkor_api.app.api import logs, sync, tokens
from velkor_api.app.exceptions import general_handler, http_handler
from velkor_api.app.exceptions.admin import logs_handler
from velkor_api.app.exceptions.auth import general_handler as auth_handler
from velkor_api.app.exceptions.auth.local import kestrins_handler
from velkor_api.app.exceptions.problem import PROBLEM_MEDIA_TYPE
from velkor_api.app.exceptions.sync import pelorins_handler, vantel_handler
from velkor_api.app.schemas.http import Health

TITLE = "Velkor sync API"
DESCRIPTION = (
    "The sync agent, its items, the logged-in user's API tokens and the services' logs, on this computer. "
    "Every endpoint but /health needs the access token that the sync API writes at start "
    "(`velkor open` prints the dashboard's address with it)."
)
# An address that no client can send as its Host: an application built without the
# service's own address refuses every request but none of its routes.
UNBOUND_HOST = "127.0.0.1:0"

SECURITY_SCHEME = "accessToken"

_HANDLER_MODULES = (vantel_handler, pelorins_handler, kestrins_handler, auth_handler, general_handler, logs_handler)


def _swagger_assets() -> Path:
    return Path(str(importlib.resources.files("swagger_ui") / "static"))


def _document_access(schema: dict[str, Any]) -> dict[str, Any]:
    """The access token as the document's security scheme (so /docs can send it), and refusals
    as the application/problem+json they are sent as."""
    schema.setdefault("components", {}).setdefault("securitySchemes", {})[SECURITY_SCHEME] = {
        "type": "http",
        "scheme": "bearer",
        "description": "The access token the sync API writes to data/sync_api.token in the home at start.",
    }
    schema["security"] = [{SECURITY_SCHEME: []}]
    for public_path in PUBLIC_PATHS:
        for operation in schema["paths"].get(public_path, {}).values():
            operation["security"] = []
    for path_item in schema.get("paths", {}).values():
        for operation in path_item.values():
            for status, response in operation.get("responses", {}).items():
                content = response.get("content", {})
                if status[:1] in "45" and "application/json" in content:
                    content[PROBLEM_MEDIA_TYPE] = content.pop("application/json")
    return schema


def create_app(access: Access | None = None) -> FastAPI:
    if access is None:
        access = Access(new_access_token(), UNBOUND_HOST)
    handlers: dict[Any, Any] = http_handler.exception_handlers()
    for module in _HANDLER_MODULES:
        handlers.update(module.EXCEPTION_HANDLERS)

    app = FastAPI(
        title=TITLE,
        description=DESCRIPTION,
        version="1",
        docs_url=None,  # served below, from local files: there is no network to fetch them from
        redoc_url=None,
        exception_handlers=handlers,
        # Each endpoint is named after the operation it awaits: that name is its operationId.
        generate_unique_id_function=lambda route: route.name,
    )
    app.state.access = access
    app.add_middleware(AccessMiddleware, access=access)

    @app.get("/health", tags=["service"], summary="Whether the sync API answers (no token needed)")
    async def health() -> Health:
        return Health(status="ok")

    app.include_router(sync.router)
    app.include_router(sync.items_router)
    app.include_router(tokens.router)
    app.include_router(logs.router)
    app.include_router(dashboard.router)
    app.mount("/static", StaticFiles(packages=[("velkor_api.app.dashboard", "static")]), name="static")
    app.mount("/docs/assets", StaticFiles(directory=_swagger_assets()), name="docs-assets")

    @app.get("/docs", include_in_schema=False)
    async def docs() -> HTMLResponse:
        return get_swagger_ui_html(
            openapi_url="/openapi.json",
            title=f"{TITLE}: documentation",
            swagger_js_url="/docs/assets/swagger-ui-bundle.js",
            swagger_css_url="/docs/assets/swagger-ui.css",
            swagger_favicon_url="/static/favicon.svg",
        )

    default_openapi = app.openapi

    def openapi() -> dict[str, Any]:
        if app.openapi_schema is None:
            app.openapi_schema = _document_access(default_openapi())
        return app.openapi_schema

    app.openapi = openapi  # type: ignore[method-assign]
    return app
