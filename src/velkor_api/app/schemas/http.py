"""Bodies of the HTTP API that are not the modules' own response models.

The keys are those of the command-line tool's ``--json`` output for the same operation.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class ErrorViewedUpdate(BaseModel):
    model_config = ConfigDict(extra="forbid")

    viewed: bool


class ReportRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")

    message: str = Field(description="Why the report is made; it opens the report.")


class ReportText(BaseModel):
    report: str


class MarkedViewed(BaseModel):
    marked_viewed: int


class TokenCreateRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")

    name: str | None = Field(default=None, description="Default: a name naming this user and computer.")


class Health(BaseModel):
    status: str


class ProblemDetails(BaseModel):
    """A refusal, as RFC 9457 describes it."""

    type: str
    title: str
    status: int
    detail: str
    # Only for refused input: where and why, one entry per fault.
    errors: list[dict[str, Any]] | None = None
