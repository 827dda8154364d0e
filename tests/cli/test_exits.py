"""How ``velkor`` ends when its reader goes away or a signal arrives: silently or in one line,
with the status a shell expects, and with nothing it started left running."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from cli_support import COMMAND_TIMEOUT, cli_environment, processes_with_home, velkor_command

DEMO_TIMEOUT = 120


def _run_into_closed_pipe(*args: str) -> subprocess.CompletedProcess[bytes]:
    """Runs velkor with a standard output whose reader is already gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run(
            velkor_command(*args), stdout=write_end, stderr=subprocess.PIPE, env=cli_environment(), timeout=COMMAND_TIMEOUT
        )
    finally:
        os.close(write_end)


@pytest.mark.parametrize(
    "args", [["status"], ["errors"], ["sources"], ["--help"], ["completion", "bash"], ["logs", "api"]], ids=" ".join
)
def test_a_closed_pipe_ends_the_tool_silently_by_sigpipe(velkor_home, args):
    if args == ["logs", "api"]:
        (velkor_home / "logs").mkdir()
        (velkor_home / "logs" / "api.log").write_text("2024-05-01 10:00:00,000 INFO api: up\n" * 50)
    completed = _run_into_closed_pipe(*args)
    assert completed.returncode == -signal.SIGPIPE, completed.stderr
    assert completed.stderr == b""


def _wait_until_tool_catches_hangups(process: subprocess.Popen[bytes]) -> None:
    """Until the tool's own signal handling is in place (the very first thing it does):
    the interpreter alone does not catch SIGHUP."""
    deadline = time.monotonic() + COMMAND_TIMEOUT
    bit = 1 << (signal.SIGHUP - 1)
    while time.monotonic() < deadline:
        status = Path(f"/proc/{process.pid}/status").read_text()
        caught = int(next(line for line in status.splitlines() if line.startswith("SigCgt:")).split()[1], 16)
        if caught & bit:
            return
        time.sleep(0.001)
    raise AssertionError("the tool never installed its signal handlers")


def test_ctrl_c_while_the_tool_is_still_starting(velkor_home):
    process = subprocess.Popen(
        velkor_command("status"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_environment()
    )
    try:
        _wait_until_tool_catches_hangups(process)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=COMMAND_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 130
    assert b"Traceback" not in err and len(err.splitlines()) <= 1


# Records which of the tool's modules are loaded when the first signal handler goes in.
_FIRST_HANDLER_PROBE = """
import signal, sys
installing = signal.signal
def recording(signum, handler):
    print(sorted(name for name in sys.modules if name.startswith("velkor")), flush=True)
    signal.signal = installing
    return installing(signum, handler)
signal.signal = recording
sys.argv = ["velkor", "--version"]
from velkor_api.cli import console_main
console_main()
"""


def test_the_handlers_go_in_before_any_other_module_of_the_tool_is_imported(velkor_home):
    # Until then a Ctrl-C meets the interpreter's own handler, which prints a traceback: only
    # the interpreter's start and the console script's own imports are left to that.
    completed = subprocess.run(
        [velkor_command()[0], "-c", _FIRST_HANDLER_PROBE],
        capture_output=True, text=True, env=cli_environment(), timeout=COMMAND_TIMEOUT,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines()[0] == "['velkor_api', 'velkor_api.cli']"
    assert completed.stdout.splitlines()[1].startswith("velkor ")  # then the tool ran as usual


def _start_demo(home: Path, *options: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        velkor_command("--home", str(home), "demo", *options),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=cli_environment(),
    )


def test_demo_into_head_stops_everything_and_ends_by_sigpipe(tmp_path):
    # As `velkor demo | head -8`: the reader goes away while the demo runs.
    home = tmp_path / "demo-home"
    process = _start_demo(home)
    try:
        assert process.stdout is not None
        for _ in range(8):
            process.stdout.readline()
        assert len(processes_with_home(home)) >= 1  # the setup has started something by now
        process.stdout.close()
        _, err = process.communicate(timeout=DEMO_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == -signal.SIGPIPE
    assert err == ""
    assert processes_with_home(home) == []
    assert list(home.glob("data/services/*.pid")) == []


def _wait_until_file_is_open(process: subprocess.Popen[bytes], path: Path) -> None:
    deadline = time.monotonic() + COMMAND_TIMEOUT
    while time.monotonic() < deadline:
        for fd in Path(f"/proc/{process.pid}/fd").iterdir():
            try:
                if Path(os.readlink(fd)) == path:
                    return
            except OSError:
                continue  # closed meanwhile
        assert process.poll() is None, process.communicate()
        time.sleep(0.01)
    raise AssertionError(f"the tool never opened {path}")


def test_ctrl_c_while_the_store_is_locked_ends_the_tool_at_once(velkor, velkor_home, store):
    # Another program holds the store's write lock: the command waits for it (up to the
    # store's busy timeout of 30 s), and Ctrl-C must not wait with it.
    import sqlite3

    from velkor_vantel.db import get_db_path

    holder = sqlite3.connect(get_db_path(), isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        process = subprocess.Popen(
            velkor_command("errors", "ack", "--all"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_environment()
        )
        try:
            _wait_until_file_is_open(process, get_db_path())
            time.sleep(0.5)  # into SQLite's wait for the lock
            interrupted = time.monotonic()
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=COMMAND_TIMEOUT)
            waited = time.monotonic() - interrupted
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
    finally:
        holder.rollback()
        holder.close()
    assert (process.returncode, out, err) == (130, b"", b"velkor: interrupted\n")
    assert waited < 15, waited  # far from the busy timeout: the query was not waited for
    assert len(velkor("errors", "--unread", "--json").json()) == len(store.error_ids)  # nothing was written
