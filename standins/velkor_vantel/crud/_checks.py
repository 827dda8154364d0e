"""Checks shared by the CRUD objects: argument values, and rows that must exist."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeVar

from sqlalchemy.ext.asyncio import AsyncSession

Row = TypeVar("Row")


def check_non_negative(name: str, value: int) -> int:
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return value


async def fetch_or_raise(
    db: AsyncSession, table: type[Row], row_id: int, not_found: Callable[[int], Exception], **options: Any
) -> Row:
    """The row of ``table`` with this id; ``not_found(row_id)`` is raised when there is none."""
    row = await db.get(table, row_id, **options)
    if row is None:
        raise not_found(row_id)
    return row
