"""``velkor demo`` end to end, and its cleanup when it is interrupted."""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from cli_support import cli_environment, processes_with_home, velkor_command
from shared import wait_until

HEADINGS = [
    "=== Setting up a sandbox ===",
    "=== 1. Status of the sync agent ===",
    "=== 2. Starting the sync agent ===",
    "=== 3. Letting the agent work ===",
    "=== 4. Sync items ===",
    "=== 5. Resetting and prioritising the item that failed ===",
    "=== 6. A report on that item ===",
    "=== 7. The agent's error log ===",
    "=== 8. Sending reports to the server ===",
    "=== 9. API tokens ===",
    "=== 10. The agent's log ===",
    "=== 11. Stopping the sync agent ===",
    "=== Cleaning up ===",
]
DEMO_TIMEOUT = 120


def _sections(output: str) -> dict[str, str]:
    """The text under each heading, by heading."""
    parts = re.split(r"^(=== .* ===)$", output, flags=re.MULTILINE)
    return dict(zip(parts[1::2], parts[2::2]))


def _assert_nothing_left_running(home: Path) -> None:
    # A stopped service may take a moment to be gone from the process table on a busy machine.
    wait_until(lambda: processes_with_home(home) == [], "the demo's processes to be gone", deadline_seconds=30)
    assert list(home.glob("data/services/*.pid")) == []


def test_demo_walks_through_every_module(velkor_home):
    completed = subprocess.run(
        velkor_command("demo"), capture_output=True, text=True, env=cli_environment(), timeout=DEMO_TIMEOUT
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stderr == ""
    output = completed.stdout
    assert re.findall(r"^=== .* ===$", output, flags=re.MULTILINE) == HEADINGS
    assert output.rstrip().endswith("The demo is complete.")

    sections = _sections(output)
    assert "Sync API service    running" in sections["=== 1. Status of the sync agent ==="]
    assert "Sync loop           running" in sections["=== 2. Starting the sync agent ==="]
    assert "Has priority       yes" in sections["=== 5. Resetting and prioritising the item that failed ==="]
    assert "Sync Item Report" in sections["=== 6. A report on that item ==="]
    reports = sections["=== 8. Sending reports to the server ==="]
    assert "The server received 2 bug report(s):" in reports
    assert "'Sync Agent BUG REPORT'" in reports and "'Sync Item BUG REPORT'" in reports
    assert "Demo: the agent keeps failing on one file." in reports
    tokens = sections["=== 9. API tokens ==="]
    assert "valid: True" in tokens and "TokenNotFoundError: No local token found with uid" in tokens
    log = sections["=== 10. The agent's log ==="]
    assert "Traceback (most recent call last):" in log  # a failed item's record, kept whole
    assert "Sync loop           unavailable" in sections["=== 11. Stopping the sync agent ==="]

    # The sandbox is a temporary folder of its own, removed afterwards with everything in it.
    home = Path(re.search(r"^Home folder: +(.*)$", output, flags=re.MULTILINE).group(1))
    assert home != velkor_home
    assert not home.exists()
    assert processes_with_home(home) == []


def _default_interrupt() -> None:
    """Run in the child before the demo starts: Ctrl-C handled as by default again. A shell starts
    a background job with it ignored, and a test run started so would pass that on to the demo,
    which would then never see the SIGINT sent to it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


INTERRUPTIONS = [
    # (signal, the output line after which it is sent, processes running in the sandbox by then)
    (signal.SIGINT, "Loopback server:", None),  # in the middle of the setup: services may be starting
    (signal.SIGINT, "=== 3.", 2),  # the agent and the sync API both run
    (signal.SIGTERM, "=== 3.", 2),
    (signal.SIGTERM, "=== 9.", 2),  # late in the walk
    (signal.SIGHUP, "=== 4.", 2),  # the terminal was closed
]


@pytest.mark.parametrize(
    ("signal_number", "after", "running"),
    INTERRUPTIONS,
    ids=[f"{signal.Signals(number).name} after {after!r}" for number, after, _ in INTERRUPTIONS],
)
def test_interrupted_demo_stops_everything_it_started(tmp_path, signal_number, after, running):
    home = tmp_path / "demo-home"
    process = subprocess.Popen(
        velkor_command("--home", str(home), "demo"),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=cli_environment(),
        preexec_fn=_default_interrupt,
    )
    try:
        lines = []
        assert process.stdout is not None
        for line in process.stdout:
            lines.append(line)
            if line.startswith(after):
                break
        assert lines and lines[-1].startswith(after), "".join(lines)
        if running is not None:
            # A service just started may not show its own command line yet.
            wait_until(lambda: len(processes_with_home(home)) == running, f"{running} demo processes, not {processes_with_home(home)}")
        process.send_signal(signal_number)
        rest, _ = process.communicate(timeout=DEMO_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
        if process.returncode != 130:  # a failed run leaves nothing behind either
            for pid in processes_with_home(home):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
    assert process.returncode == 130, rest
    assert "Interrupted." in rest and "=== Cleaning up ===" in rest
    # On a busy machine the walk may reach the agent's log before the signal lands; that step
    # shows a failed item's traceback on purpose, so only the rest must be free of one.
    outside_the_log = re.sub(r"=== 10\. The agent's log ===.*?(?=^=== )", "", rest, flags=re.S | re.M)
    assert "Traceback" not in outside_the_log and "The demo is complete." not in rest
    # A folder given with --home stays, but nothing runs in it any more.
    assert home.is_dir()
    _assert_nothing_left_running(home)


def test_demo_refuses_a_home_that_is_in_use(tmp_path):
    home = tmp_path / "used"
    home.mkdir()
    (home / "something").write_text("keep me")
    completed = subprocess.run(
        velkor_command("--home", str(home), "demo"), capture_output=True, text=True, env=cli_environment(), timeout=90
    )
    assert completed.returncode == 1
    assert completed.stderr == f"velkor: error: the demo stopped: the demo needs a new or empty folder, and {home} is not empty\n"
    assert (home / "something").read_text() == "keep me"


def test_demo_as_json_is_one_object_per_step(velkor_home):
    completed = subprocess.run(
        velkor_command("--json", "demo"), capture_output=True, text=True, env=cli_environment(), timeout=DEMO_TIMEOUT
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    steps = [json.loads(line) for line in completed.stdout.splitlines()]
    assert [step["title"] for step in steps] == [heading.strip("= ").split(". ", 1)[-1] for heading in HEADINGS]
    assert [step["step"] for step in steps[1:-1]] == list(range(1, 12))
    calls = {call["command"]: call.get("result") for step in steps for call in step["calls"]}
    assert calls["velkor status"]["sync_api_service"] == "running"
    [failed] = calls["velkor items 1 --not-synchronized"]
    assert (failed["data_identifier"], failed["status"]) == ("scan-0042.pdf", "error")
    created = next(result for command, result in calls.items() if command.startswith("velkor tokens create"))
    assert created["api_token"].endswith("...")  # the secret stays hidden in JSON too
    assert any("Traceback (most recent call last):" in record for record in calls["velkor logs vantel -n 5"])
