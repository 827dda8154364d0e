"""Pydantic records of the local data."""
