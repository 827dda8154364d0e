"""Fixtures of the attack repros: a second user's uid, and the CLI helpers of tests/cli."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

# run_velkor and its environment are the CLI tests' own; reused here rather than written again.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cli"))

# Any uid but ours: files "of another user" are made by handing them to it (needs root).
OTHER_UID = 65534


@pytest.fixture
def as_other_user():
    """``as_other_user(path)`` gives ``path`` to another user (skips unless run as root)."""
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")

    def give(path: Path) -> Path:
        os.chown(path, OTHER_UID, -1, follow_symlinks=False)
        return path

    return give


@pytest.fixture
def umask():
    """``umask(value)`` sets the process's umask for the test; the old one comes back after."""
    previous = os.umask(0o022)
    os.umask(previous)

    def set_umask(value: int) -> None:
        os.umask(value)

    yield set_umask
    os.umask(previous)
