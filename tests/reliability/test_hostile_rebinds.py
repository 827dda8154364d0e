"""Hostile rebinds of every outside name cannot crash the process (hostile_rebinds.py)."""

import subprocess
import sys
from pathlib import Path


def test_no_hostile_rebind_crashes_the_process():
    program = Path(__file__).with_name("hostile_rebinds.py")
    finished = subprocess.run(
        [sys.executable, "-W", "ignore", str(program)], capture_output=True, text=True, timeout=600
    )
    assert finished.returncode == 0, finished.stderr[-4000:]
    assert finished.stdout.rstrip().endswith("no crash")
