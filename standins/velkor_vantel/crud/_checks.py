"""Argument checks shared by the CRUD objects."""

from __future__ import annotations


def check_non_negative(name: str, value: int) -> int:
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
    return value
