"""Finding 7: passwords stay out of argv (or the tool warns), and data never drives the terminal."""

from __future__ import annotations

import json

import pytest

from cli_support import run_velkor
from shared import in_store
from velkor_client.settings.folders import get_log_dir
from velkor_server import DEFAULT_DEMO_USER
from velkor_vantel.crud.pelorins import crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources

WARNING = "velkor: warning: --password is visible to every user of this machine"


@pytest.mark.parametrize(
    "how, args, environment, stdin",
    [
        ("argv", ["--password", DEFAULT_DEMO_USER.password], {}, None),
        ("environment", [], {"VELKOR_PASSWORD": DEFAULT_DEMO_USER.password}, None),
        ("standard input", [], {}, DEFAULT_DEMO_USER.password + "\n"),
    ],
)
def test_login_takes_the_password_without_argv_and_warns_with_it(velkor_home, remote_server, monkeypatch, how, args, environment, stdin):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    run = run_velkor("login", remote_server.url, DEFAULT_DEMO_USER.username, *args, input=stdin)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"Logged in to {remote_server.url} as {DEFAULT_DEMO_USER.username}.\n"
    assert (WARNING in run.stderr) == (how == "argv")


# Clears the screen, moves home and writes in reverse: what a hostile name would do.
HOSTILE = "ok\x1b[2J\x1b[H\u202etxt.exe\r"
ESCAPED = "ok\\x1b[2J\\x1b[H\\u202etxt.exe\\r"


@pytest.fixture
def hostile_item(velkor_home):
    source = in_store(crud_sync_sources.create_sync_source, name="Docs", connector="local_folder")
    item = in_store(crud_pelorins.create_sync_item, sync_source_id=source.id, data_identifier=HOSTILE)
    return source.id, item.id


@pytest.mark.parametrize("command", ["items", "item"])
def test_data_identifiers_reach_the_terminal_escaped_and_json_exact(hostile_item, command):
    source_id, item_id = hostile_item
    args = [command, str(source_id if command == "items" else item_id)]
    shown = run_velkor(*args)
    assert shown.returncode == 0, shown.stderr
    assert "\x1b" not in shown.stdout and "\u202e" not in shown.stdout and "\r" not in shown.stdout
    assert ESCAPED in shown.stdout

    as_json = run_velkor(*args, "--json").stdout
    assert "\x1b" not in as_json and "\u202e" not in as_json  # escaped the JSON way...
    data = json.loads(as_json)
    identifier = data[0]["data_identifier"] if command == "items" else data["data_identifier"]
    assert identifier == HOSTILE  # ...so the value is exact


def test_log_lines_reach_the_terminal_escaped_with_their_lines_kept(velkor_home):
    # A carriage return ends a line for the log reader, so none is left to escape here.
    (get_log_dir() / "vantel.log").write_text(
        f"2026-01-02 03:04:05,678 ERROR agent: {HOSTILE[:-1]}\nTraceback (most recent call last):\n  in x\n"
    )
    shown = run_velkor("logs", "vantel")
    assert shown.stdout == f"2026-01-02 03:04:05,678 ERROR agent: {ESCAPED[:-2]}\nTraceback (most recent call last):\n  in x\n"


def test_token_names_reach_the_terminal_escaped(velkor_home, remote_server):
    run_velkor("login", remote_server.url, DEFAULT_DEMO_USER.username, input=DEFAULT_DEMO_USER.password + "\n")
    created = run_velkor("tokens", "create", "--name", HOSTILE)
    assert created.returncode == 0, created.stderr
    assert created.stdout.startswith(f"Created API token '{ESCAPED}'\n")
    listed = run_velkor("tokens")
    assert ESCAPED in listed.stdout and "\x1b" not in listed.stdout
