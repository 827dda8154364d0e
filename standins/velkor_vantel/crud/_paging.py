"""Counting what lies past a page, in bounded time."""

from __future__ import annotations

from typing import Any

from sqlalchemy import Select, func, select
from sqlalchemy.ext.asyncio import AsyncSession


async def count_bounded(db: AsyncSession, stmt: Select[Any], offset: int, limit: int) -> int:
    """How many rows ``stmt`` yields past ``offset``, counting at most ``limit``: SQLite
    stops after ``offset + limit`` rows, where a plain count would read them all."""
    window = stmt.offset(offset).limit(limit).subquery()
    return int(await db.scalar(select(func.count()).select_from(window)) or 0)
