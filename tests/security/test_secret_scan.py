"""Every message, log line and report a whole session of the tool makes, refusals included,
is searched for the password, the session token, the API token and a source's credential
that the session used. The one place a secret may show is the creation of an API token,
which prints it once on purpose."""

from __future__ import annotations

import json
import logging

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
