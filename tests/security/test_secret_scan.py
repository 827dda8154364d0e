"""Every message, log line and report a whole session of the tool makes, refusals included,
is searched for the password, the session token, the API token and a source's credential
that the session used. The one place a secret may show is the creation of an API token,
which prints it once on purpose."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

from cli_support import run_velkor, stop_services
from shared import export_package_roots, in_store, wait_until
from velkor_client.settings.folders import get_log_dir
from velkor_client.settings.user_settings import get_user_settings, save_user_settings
from velkor_server import RemoteServer
from velkor_vantel.crud.pelorins import crud_pelorins
from velkor_vantel.crud.sync_sources import crud_sync_sources

PASSWORD = "correct-horse-battery-staple-7731"
WRONG_PASSWORD = "tr0ub4dor-and-3-wrong-9154"
SOURCE_SECRET = "wJalrXUtnFEMI-K7MDENG-bPxRfiCYEXAMPLEKEY"


@pytest.fixture
def server(caplog):
    caplog.set_level(logging.DEBUG, logger="velkor_server")
    server = RemoteServer(users=[])
    server.add_user("ada", PASSWORD, "Ada", "Lovelace")
    with server:
        yield server


def test_no_secret_of_a_session_shows_anywhere(velkor_home, server, monkeypatch, caplog, tmp_path):
    export_package_roots(monkeypatch)
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", "0.2")
    shown = []  # every text the tool showed

    def velkor(*args, input=None, expect=0):
        run = run_velkor(*args, input=input)
        assert run.returncode == expect, (args, run.stderr)
        shown.extend([run.stdout, run.stderr])
        return run

    velkor("login", server.url, "ada", input=WRONG_PASSWORD + "\n", expect=1)
    velkor("login", server.url, "ada", input=PASSWORD + "\n")
    session_token = get_user_settings().session_token
    missing = tmp_path / "missing"
    source = in_store(
        crud_sync_sources.create_sync_source,
        name="Bucket",
        connector="local_folder",
        config_data={"path": str(missing), "secret_access_key": SOURCE_SECRET},
    )
    item = in_store(crud_pelorins.create_sync_item, sync_source_id=source.id, data_identifier="lost.txt")

    created = run_velkor("tokens", "create", "--name", "laptop", "--json")  # shows the token once, on purpose
    assert created.returncode == 0, created.stderr
    token = json.loads(created.stdout)
    try:
        velkor("services", "install")
        velkor("start")
        agent_log = get_log_dir() / "vantel.log"
        wait_until(lambda: agent_log.exists() and "lost.txt" in agent_log.read_text(), "the agent to fail on the item")
        for args in (["status"], ["errors"], ["items", str(source.id)], ["item", str(item.id)], ["tokens"]):
            velkor(*args)
            velkor(*args, "--json")
        velkor("item", str(item.id), "--report", "never arrives")
        velkor("item", str(item.id), "--report", "never arrives", "--send")
        velkor("report", "agent stuck")
        velkor("report", "agent stuck", "--send")
        velkor("tokens", "check", token["uid"])
        velkor("tokens", "create", expect=1)  # already has one
        velkor("logs", "vantel", "-n", "-1")
        velkor("logs", "api", "-n", "-1")

        # A session token damaged in the settings file: the refusals must not show it.
        settings = get_user_settings()
        save_user_settings(settings.model_copy(update={"session_token": session_token + "\r\n"}))
        velkor("report", "agent stuck", "--send", expect=1)
        velkor("item", str(item.id), "--report", "x", "--send", expect=1)
        save_user_settings(settings)

        velkor("stop")
        velkor("tokens", "delete", token["uid"])
        velkor("tokens", "check", token["uid"], expect=1)
    finally:
        stop_services()

    logs = [path.read_text(errors="replace") for path in get_log_dir().iterdir()]
    reports = [report.description for report in server.bug_reports]
    assert len(reports) == 2 and all("********" in r for r in reports if "Sync Item" in r)
    server_log = [record.getMessage() for record in caplog.records]
    everything = "\n".join(shown + logs + reports + server_log)
    assert "lost.txt" in everything and "Sync Agent Report" in everything  # the scan sees real output

    secrets = {
        "password": PASSWORD,
        "wrong password": WRONG_PASSWORD,
        "session token": session_token,
        "API token": token["api_token"],
        "source credential": SOURCE_SECRET,
    }
    for what, secret in secrets.items():
        for piece in (secret, secret[-12:]):  # nor the tail a validation error would quote
            assert piece not in everything, f"the {what} shows"


# The suite-wide scan (tests/secret_scan.py), run on a planted suite of one test: a server's
# session and API token issued, then shown or kept somewhere.
PLANTED_TEST = """
import json, logging, secrets, subprocess, sys
from pathlib import Path
from velkor_server.state import ServerState

def test_planted(tmp_path):
    state = ServerState()
    sub = state.add_user("ada", "a-long-enough-password", None, None)
    token, api_token = state.open_session(sub), state.issue_token(sub, "laptop")[1]
    (Path({record!r})).write_text(token)
    {action}
"""
# What `velkor tokens create` prints, as the scan sees it: a command with those words.
TOKENS_CREATE = (
    "subprocess.run([sys.executable, '-c', 'print(input())', 'tokens', 'create'], input={},"
    " capture_output=True, text=True)"
)

LEAKS = {
    "print(token)": "captured stdout call",
    "logging.getLogger('planted').warning('renewed %s', token)": "captured log call",
    "(tmp_path / 'agent.out').write_text('session ' + token[-20:])": (
        "file agent.out holds a session token (its last 16"
    ),
    # the command may print an API token, not a session token
    TOKENS_CREATE.format("token"): "standard output of `python",
    "assert not token": "the report of the call failure",
    # a token issued out of this process's sight (a server program's), known from the saved login
    "held = secrets.token_urlsafe(32); print(held)\n"
    "    (tmp_path / 'user_settings.json').write_text(json.dumps({'session_token': held}))": "captured stdout call",
}
HARMLESS = [
    # where the tokens are meant to be: the saved login, and what `tokens create` prints
    "(tmp_path / 'user_settings.json').write_text(token)",
    TOKENS_CREATE.format("api_token"),
    # a made-up token saved by a test is not taken for one the server issued
    "(tmp_path / 'user_settings.json').write_text(json.dumps({'session_token': 'session'})); print('session')",
]


def run_planted_suite(tmp_path, action=None, source=None):
    """(the completed pytest run, the token it issued) of the planted test with ``action``, or
    of the test ``source``."""
    from cli_support import cli_environment

    suite = tmp_path / "suite"
    suite.mkdir()
    record = tmp_path / "token"
    (suite / "conftest.py").write_text('pytest_plugins = ["secret_scan"]\n')
    (suite / "test_planted.py").write_text(source or PLANTED_TEST.format(record=str(record), action=action))
    environment = cli_environment()
    tests_folder = str(Path(__file__).resolve().parent.parent)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_folder, environment.get("PYTHONPATH")]))
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_planted.py"],
        cwd=suite,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    return completed, record.read_text() if record.exists() else None


@pytest.mark.parametrize("action", LEAKS)
def test_the_suite_wide_scan_fails_a_leak_and_names_it_without_the_secret(tmp_path, action):
    completed, token = run_planted_suite(tmp_path, action)
    output = completed.stdout + completed.stderr
    assert completed.returncode == 1, output
    assert token
    # The scan's own section, from its heading to its closing count; pytest's short summary may
    # follow, and shows a failed assertion's values in full where CI is set.
    scan_section = output.split("secrets where they may not be", 1)[1].split("\nsecret scan:", 1)[0]
    assert f"test_planted.py::test_planted: {LEAKS[action]}" in scan_section
    assert token not in scan_section and token[-16:] not in scan_section
    if "assert" not in action:  # a failed assertion shows its values in pytest's own report
        assert token[-16:] not in output and "1 passed" in output


@pytest.mark.parametrize("action", HARMLESS)
def test_the_suite_wide_scan_passes_a_secret_where_it_belongs(tmp_path, action):
    completed, token = run_planted_suite(tmp_path, action)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert "secret scan: 4 secrets searched for (1 API tokens, 2 passwords, 1 session tokens" in completed.stdout


def test_the_suite_wide_scan_fails_when_it_records_nothing(tmp_path):
    # The recording undone, as a renamed server method would undo it: the run must not pass.
    source = (
        "from velkor_server import RemoteServer\n"
        "from velkor_server.state import ServerState\n"
        "def test_planted(monkeypatch):\n"
        "    monkeypatch.setattr(ServerState, 'add_user', ServerState.add_user.__wrapped__)\n"
        "    RemoteServer().start().stop()\n"
    )
    completed, _ = run_planted_suite(tmp_path, source=source)
    assert completed.returncode == 1, completed.stdout + completed.stderr
    assert "loopback servers were started but no secret was recorded" in completed.stdout
