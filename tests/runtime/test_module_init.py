"""Module initialisation: once per process, in one interpreter, all imports or nothing."""

import subprocess
import sys
import textwrap

import pytest


def run(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_a_second_initialisation_for_another_module_object_is_refused():
    result = run(
        """
        import importlib.util
        import velkor_api.python_api.sync.vantel as vantel
        spec = importlib.util.find_spec("velkor_api.python_api.sync.vantel")
        again = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(again)
        except RuntimeError as error:
            print("refused:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "refused: Module 'velkor_api.python_api.sync.vantel' has already been imported" in result.stdout


def test_a_second_interpreter_gets_import_error():
    result = run(
        """
        import _xxsubinterpreters as interpreters
        import velkor_api.python_api.sync.vantel
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import velkor_api.python_api.sync.vantel")
        except interpreters.RunFailedError as error:
            print("refused:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "one interpreter per process" in result.stdout


@pytest.mark.parametrize(
    "missing, expected",
    [
        ("sys.modules['velkor_vantel.db'] = None", "ModuleNotFoundError import of velkor_vantel.db halted"),
        ("import velkor_vantel.crud.sync_status as m; del m.crud_sync_status",
         "cannot import name 'crud_sync_status' from 'velkor_vantel.crud.sync_status'"),
    ],
)
def test_a_failed_import_leaves_no_module(missing, expected):
    result = run(
        f"""
        import sys
        {missing}
        try:
            import velkor_api.python_api.sync.vantel
        except ImportError as error:
            print("failed:", type(error).__name__, error)
        print("in sys.modules:", "velkor_api.python_api.sync.vantel" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "failed:" in result.stdout and expected in result.stdout
    assert "in sys.modules: False" in result.stdout
