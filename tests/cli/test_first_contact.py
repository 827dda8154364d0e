"""A person's first steps without the demo: a server to try things with, sync sources for
their own folders, and the README's "Using it for real" followed word for word."""

from __future__ import annotations

import re
import shlex
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from cli_support import COMMAND_TIMEOUT, cli_environment, run_velkor, velkor_command

README = Path(__file__).resolve().parents[2] / "README.md"
SYNC_DEADLINE_SECONDS = 60


def _make_folder(folder: Path) -> None:
    (folder / "sub").mkdir(parents=True)
    (folder / "a.txt").write_text("a")
    (folder / "sub" / "b.txt").write_text("b")
    (folder / ".hidden").write_text("not synchronized")


def test_sources_add_list_and_remove(velkor, tmp_path):
    folder = tmp_path / "Documents"
    _make_folder(folder)
    assert velkor("sources").stdout == "No sync sources yet: add a folder with 'velkor sources add NAME PATH'.\n"

    added = velkor("sources", "add", "Documents", str(folder), "--json")
    assert added.returncode == 0, added.stderr
    source = added.json()
    assert source == {"id": source["id"], "name": "Documents", "path": str(folder), "items": 2}
    identifiers = [item["data_identifier"] for item in velkor("items", str(source["id"]), "--json").json()]
    assert sorted(identifiers) == ["a.txt", "sub/b.txt"]
    assert velkor("sources", "list", "--json").json() == [source]

    removed = velkor("sources", "remove", str(source["id"]))
    assert removed.stdout.startswith(f"Removed sync source {source['id']} 'Documents' and its 2 item(s)")
    assert velkor("sources", "--json").json() == []
    assert velkor("items", str(source["id"])).returncode == 1
    assert (folder / "sub" / "b.txt").read_text() == "b"  # the files are the user's


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_a_source_must_be_a_folder(velkor, tmp_path, kind):
    path = tmp_path / "nothing"
    if kind == "file":
        path.write_text("x")
    run = velkor("sources", "add", "X", str(path))
    what = "does not exist" if kind == "missing" else "is not a folder"
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"velkor: error: {path} {what}: a sync source is a folder on this computer\n"
    assert velkor("sources", "--json").json() == []


def _start_server(*args: str) -> tuple[subprocess.Popen[str], str]:
    process = subprocess.Popen(
        velkor_command("server", *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=cli_environment()
    )
    assert process.stdout is not None
    first = process.stdout.readline()
    match = re.match(r"Loopback server running at (http://127\.0\.0\.1:\d+) ", first)
    assert match, first + process.stderr.read() if process.poll() is not None else first
    return process, match.group(1)


def _stop(process: subprocess.Popen[str], signal_number: int = signal.SIGINT) -> tuple[str, str]:
    try:
        process.send_signal(signal_number)
        return process.communicate(timeout=COMMAND_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_server_runs_in_the_foreground_until_stopped(velkor, signal_number):
    process, url = _start_server()
    try:
        login = velkor("login", url, "demo", "--password", "demo-password")
        assert login.returncode == 0, login.stderr
    finally:
        rest, err = _stop(process, signal_number)
    assert process.returncode == 0, err
    assert err == ""
    port = int(url.rsplit(":", 1)[1])
    with pytest.raises(ConnectionRefusedError), socket.create_connection(("127.0.0.1", port), timeout=5):
        pass


def test_server_on_a_port_in_use(velkor):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = velkor("server", "--port", str(port))
    assert run.returncode == 1
    assert run.stderr.startswith(f"velkor: error: cannot listen on port {port}: ")
    assert run.stderr.endswith(": choose another with --port\n")


def _readme_steps() -> list[str]:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Using it for real", 1)[1].split("\n## ", 1)[0]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    return [line for line in block.splitlines() if line.strip()]


def test_readme_using_it_for_real_from_a_fresh_home(tmp_path, monkeypatch):
    # A fresh account: no VELKOR_HOME, an empty home folder with a Documents folder in it.
    home = tmp_path / "person"
    _make_folder(home / "Documents")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("VELKOR_HOME")
    steps = _readme_steps()
    # The installation is what the test run itself stands on; the tool's steps follow it.
    assert steps[0].startswith("python3 -m venv .venv && .venv/bin/pip install .")
    assert steps[1] == 'export PATH="$PWD/.venv/bin:$PATH"'
    commands = [shlex.split(step) for step in steps[2:]]
    assert all(command[0] == "velkor" for command in commands), steps
    assert commands[0] == ["velkor", "server"]

    server, url = _start_server()
    try:
        for command in commands[1:]:
            args = [url if arg.startswith("http://127.0.0.1:") else arg.replace("~", str(home)) for arg in command[1:]]
            run = run_velkor(*args, input="demo-password\n" if args[0] == "login" else None)
            assert run.returncode == 0, (args, run.stderr)
            assert run.stderr == ""
        assert (home / ".velkor").stat().st_mode & 0o777 == 0o700
        deadline = time.monotonic() + SYNC_DEADLINE_SECONDS
        items = run_velkor("items", "1", "--json").json()
        while not all(item["synchronized"] for item in items):
            assert time.monotonic() < deadline, items
            time.sleep(0.2)
            items = run_velkor("items", "1", "--json").json()
        assert sorted(item["data_identifier"] for item in items) == ["a.txt", "sub/b.txt"]
    finally:
        run_velkor("services", "uninstall")
        _stop(server)
    assert list((home / ".velkor" / "data").glob("services/*.pid")) == []
