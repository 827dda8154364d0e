"""The stubs of the four compiled modules, checked the way a host's CI would."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from cli_support import cli_environment

REPOSITORY = Path(__file__).resolve().parents[2]
HOST_SCRIPT = Path(__file__).with_name("typing_host.py")
MODULES = [
    "velkor_api.python_api.sync.vantel",
    "velkor_api.python_api.sync.pelorins",
    "velkor_api.python_api.auth.local.kestrins",
    "velkor_api.python_api.admin.logs",
]


def _run_mypy_tool(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy")
    environment = cli_environment()  # the modules importable from any folder
    # The stubs sit next to the modules' sources.
    environment["MYPYPATH"] = os.pathsep.join([str(REPOSITORY / "src"), str(REPOSITORY / "standins")])
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        env=environment,
        cwd=tmp_path,  # away from any configuration file of the repository
        timeout=300,
    )


def test_host_script_passes_mypy_strict(tmp_path):
    completed = _run_mypy_tool(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(HOST_SCRIPT))
    assert completed.returncode == 0, completed.stdout + completed.stderr


def _is_expected_difference(error: str) -> bool:
    # The operations are the runtime's own function objects, not Python functions
    # (their signatures are still compared); and a str-based Enum's constructor
    # never matches str's in any stub.
    return error.endswith(" is not a function") or ".LogService.__new__ " in error


def test_stubs_agree_with_the_compiled_modules(tmp_path):
    """Every name, parameter, kind and default of the stubs against what the modules publish."""
    completed = _run_mypy_tool(
        tmp_path, "mypy.stubtest", "--mypy-config-file", os.devnull, *MODULES
    )
    errors = [line for line in completed.stdout.splitlines() if line.startswith("error: ")]
    assert completed.returncode == 0 or errors, completed.stdout + completed.stderr  # it ran, and said why
    assert [error for error in errors if not _is_expected_difference(error)] == []


def test_stubs_and_marker_are_package_files():
    package = REPOSITORY / "src" / "velkor_api"
    assert (package / "py.typed").is_file()
    for stub in ("sync/vantel.pyi", "sync/pelorins.pyi", "auth/local/kestrins.pyi", "admin/logs.pyi"):
        assert (package / "python_api" / stub).is_file(), stub
