"""The ``velkor`` commands, run as separate processes against the real stand-ins."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from cli_support import cli_environment, free_port, run_velkor


def test_every_command_explains_itself(velkor):
    commands = [
        [], ["status"], ["start"], ["stop"], ["errors"], ["errors", "ack"], ["report"], ["items"], ["item"],
        ["tokens"], ["tokens", "create"], ["tokens", "delete"], ["tokens", "check"], ["logs"], ["login"],
        ["services"], ["services", "install"], ["services", "uninstall"], ["demo"],
    ]  # fmt: skip
    from velkor_api.cli import build_parser

    parser = build_parser()
    for command in commands:
        # In-process: the same parser as the console script, without a process per command.
        with pytest.raises(SystemExit) as exit_info:
            parser.parse_args([*command, "--help"])
        assert exit_info.value.code == 0, command
    run = velkor("items", "--help")
    assert run.returncode == 0
    assert run.stdout.startswith("usage: velkor items")
    for option in ("--not-synchronized", "--no-priority", "--scope", "--query", "--order-by", "--offset", "--limit"):
        assert option in run.stdout


def test_choices_follow_the_store_and_the_logs_module():
    from velkor_api.cli import app
    from velkor_api.python_api.admin.logs import LogService
    from velkor_vantel.crud.pelorins import OrderDirection, SyncItemSortKey

    assert app.SORT_KEYS == tuple(key.value for key in SyncItemSortKey)
    assert app.ORDER_DIRECTIONS == tuple(direction.value for direction in OrderDirection)
    assert app.LOG_SERVICES == tuple(service.value for service in LogService)


TOO_BIG = str(2**63)  # one past SQLite's largest integer

USAGE_MISTAKES = [
    ["nonsense"],
    ["items"],
    ["items", "one"],
    ["items", "1", "--synchronized", "--not-synchronized"],
    ["items", "1", "--priority", "--no-priority"],
    ["items", "1", "--order-by", "size"],
    ["items", "1", "--order", "up"],
    ["items", "1", "--limit", "-1"],
    ["items", TOO_BIG],
    ["items", "1", "--limit", TOO_BIG],
    ["items", "1", "--offset", "99999999999999999999"],
    ["items", "1", "--order", "asc"],  # a direction without a sort key
    ["item", TOO_BIG],
    ["item", "1", "--res"],  # abbreviations are not accepted
    ["items", "1", "--lim", "2"],
    ["errors", "--skip", TOO_BIG],
    ["errors", "ack", TOO_BIG],
    ["logs", "vantel", "-n", "9" * 30],
    ["--home", "", "status"],
    ["status", "--home", " "],
    ["errors", "--skip", "x"],
    ["errors", "ack"],
    ["errors", "ack", "1", "--all"],
    ["item", "1", "--reset", "--prioritize"],
    ["item", "1", "--send"],
    ["tokens", "delete"],
    ["logs", "database"],
    ["services"],
    ["status", "extra"],
]


@pytest.mark.parametrize("args", USAGE_MISTAKES, ids=[" ".join(args) or "nothing" for args in USAGE_MISTAKES])
def test_usage_mistakes_print_usage_and_exit_2(velkor_home, capsys, args):
    # In-process through the console script's main(): these never get past the parser.
    from velkor_api.cli import main

    with pytest.raises(SystemExit) as exit_info:
        main(args)
    assert exit_info.value.code == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("usage: velkor")
    assert captured.out == ""
    assert not (velkor_home / "data").exists()  # nothing was touched


def test_usage_mistake_from_the_shell(velkor):
    run = velkor("errors", "ack")
    assert run.returncode == 2
    assert run.stderr.startswith("usage: velkor errors ack")
    assert run.stderr.endswith("velkor errors ack: error: give either an error ID or --all\n")
    assert run.stdout == ""


def _save_settings_for_dead_server() -> None:
    from velkor_client.settings.user_settings import UserSettings, save_user_settings

    url = f"http://127.0.0.1:{free_port()}"
    save_user_settings(UserSettings(user_sub="sub-1", username="ada", server_url=url, session_token="t"))


REFUSALS = [
    (["start"], None, "Sync agent is not installed, cannot start (install it with 'velkor services install')"),
    (["tokens", "check", "nope"], None, "No local token found with uid 'nope'."),
    (["tokens", "delete", "nope"], None, "No local token found with uid 'nope'."),
    (["tokens", "create"], None, "No user is currently logged in. (log in with 'velkor login SERVER_URL USERNAME')"),
    (["tokens", "create"], _save_settings_for_dead_server, "Cannot reach the server to create the token."),
    (["report", "--send", "stuck"], None, "No server URL configured; log in first."),
    (["report", "--send", "stuck"], _save_settings_for_dead_server, "Cannot reach the server at http://127.0.0.1:"),
    (["item", "99"], None, "Sync item 99 not found"),
    (["item", "99", "--reset"], None, "Sync item 99 not found"),
    (["item", "99", "--report", "why"], None, "Sync item 99 not found"),
    (["items", "99"], None, "Sync source 99 not found ('velkor sources list' shows the sources"),
    (["errors", "ack", "99"], None, "Sync-status error record 99 not found"),
    (["logs", "vantel"], None, "No log file found for service 'vantel' at "),
    (["login", f"http://127.0.0.1:{free_port()}", "demo"], None, "Cannot reach the server"),  # password from the environment
]


@pytest.mark.parametrize(
    ("args", "setup", "message"),
    REFUSALS,
    ids=[" ".join(args) + (" (dead server)" if setup else "") for args, setup, _ in REFUSALS],
)
def test_refusals_print_one_line_and_exit_1(velkor, monkeypatch, args, setup, message):
    monkeypatch.setenv("VELKOR_PASSWORD", "x")
    if setup is not None:
        setup()
    run = velkor(*args)
    assert run.returncode == 1
    assert run.stderr.startswith(f"velkor: error: {message}")
    assert len(run.stderr.splitlines()) == 1
    assert "Traceback" not in run.stderr
    assert run.stdout == ""


def test_status_as_text_and_json(velkor):
    text = velkor("status")
    assert text.returncode == 0
    assert "Sync agent service  not installed" in text.stdout
    assert "Sync loop           unavailable" in text.stdout
    assert velkor("status", "--json").json() == {
        "vantel_service": "not_installed",
        "sync_api_service": "not_installed",
        "vantel_status": "unavailable",
        "sync_iteration_count": 0,
        "last_update": None,
    }


def test_json_goes_before_or_after_the_command(velkor, store):
    assert velkor("--json", "errors").json() == velkor("errors", "--json").json()


LISTINGS = [
    ([], ["b.txt", "report.md", "a.txt", "c.txt"]),  # queue order: priority, then id
    (["--synchronized"], ["report.md", "a.txt"]),
    (["--not-synchronized"], ["b.txt", "c.txt"]),
    (["--priority"], ["b.txt"]),
    (["--no-priority"], ["report.md", "a.txt", "c.txt"]),
    (["--scope", "home"], ["c.txt"]),
    (["--scope", "office", "--not-synchronized"], ["b.txt"]),
    (["--query", "REP"], ["report.md"]),
    (["--order-by", "data_identifier"], ["a.txt", "b.txt", "c.txt", "report.md"]),
    (["--order-by", "data_identifier", "--order", "desc"], ["report.md", "c.txt", "b.txt", "a.txt"]),
    (["--order-by", "attempts", "--order", "desc"], ["c.txt", "a.txt", "b.txt", "report.md"]),
    (["--order-by", "id", "--offset", "1", "--limit", "2"], ["b.txt", "c.txt"]),
    (["--limit", "0"], []),
]


@pytest.mark.parametrize(("options", "expected"), LISTINGS, ids=[" ".join(o) or "default" for o, _ in LISTINGS])
def test_items_filters_ordering_and_paging(velkor, store, options, expected):
    run = velkor("items", str(store.source_id), *options, "--json")
    assert run.returncode == 0, run.stderr
    assert [item["data_identifier"] for item in run.json()] == expected


def test_items_table_and_other_source(velkor, store):
    run = velkor("items", str(store.source_id))
    assert run.returncode == 0
    header, rule, *rows = run.stdout.splitlines()
    assert header.split()[:3] == ["ID", "DATA", "IDENTIFIER"]
    assert set(rule) <= {"-", " "}
    assert [row.split()[1] for row in rows] == ["b.txt", "report.md", "a.txt", "c.txt"]
    assert [item["data_identifier"] for item in velkor("items", str(store.other_source_id), "--json").json()] == ["x.txt"]
    assert velkor("items", str(store.source_id), "--query", "nothing").stdout.strip() == "No sync items match."


def test_item_shows_resets_and_prioritises(velkor, store):
    item_id = str(store.item_ids["c.txt"])
    text = velkor("item", item_id)
    assert text.returncode == 0
    assert f"Sync item {item_id}" in text.stdout
    assert "Attempts           2" in text.stdout
    assert "ERROR   File not found: /nowhere/c.txt" in text.stdout

    shown = velkor("item", item_id, "--json").json()
    assert (shown["attempts"], shown["status"], shown["has_priority"]) == (2, "error", False)
    assert [entry["message"] for entry in shown["sync_record"]] == ["File not found: /nowhere/c.txt"]

    prioritized = velkor("item", item_id, "--prioritize", "--json").json()
    assert prioritized["has_priority"] is True
    assert prioritized["sync_priority"] == sys.float_info.max
    assert "Sync priority      highest" in velkor("item", item_id).stdout

    reset = velkor("item", item_id, "--reset")
    assert reset.returncode == 0
    assert reset.stdout.startswith(f"Sync item {item_id} reset")
    after = velkor("item", item_id, "--json").json()
    assert (after["attempts"], after["synchronized"], after["has_priority"], after["status"]) == (0, False, False, "pending")


def test_item_report_printed_and_sent(velkor, store, logged_in):
    item_id = str(store.item_ids["c.txt"])
    printed = velkor("item", item_id, "--report", "never arrives")
    assert printed.returncode == 0
    assert printed.stdout.startswith("Sync Item Report")
    assert "never arrives" in printed.stdout and "Data identifier:  c.txt" in printed.stdout
    assert velkor("item", item_id, "--report", "never arrives", "--json").json()["report"] + "\n" == printed.stdout
    assert logged_in.bug_reports == []  # printing sends nothing

    sent = velkor("item", item_id, "--report", "never arrives", "--send")
    assert (sent.returncode, sent.stdout) == (0, "Report sent to the server.\n")
    [received] = logged_in.bug_reports
    assert received.subject == "Sync Item BUG REPORT"
    assert "never arrives" in received.description and "c.txt" in received.description


def test_errors_paging_and_acknowledgement(velkor, store):
    newest_first = list(reversed(store.error_ids))

    def ids(*options: str) -> list[int]:
        run = velkor("errors", *options, "--json")
        assert run.returncode == 0, run.stderr
        return [error["id"] for error in run.json()]

    assert ids() == newest_first
    assert ids("--limit", "2", "--skip", "1") == newest_first[1:3]

    table = velkor("errors").stdout.splitlines()
    assert table[0].split() == ["ID", "TIME", "(UTC)", "VIEWED", "SOURCE", "MESSAGE"]
    assert table[2].split()[0] == str(newest_first[0]) and table[2].endswith("failure 3")

    middle = newest_first[1]
    acknowledged = velkor("errors", "ack", str(middle), "--json").json()
    assert (acknowledged["id"], acknowledged["viewed"]) == (middle, True)
    assert ids("--unread") == [newest_first[0], newest_first[2]]
    assert velkor("errors", "ack", str(middle), "--unread").stdout.startswith(f"Marked error {middle} as unread.")
    assert ids("--unread") == newest_first

    assert velkor("errors", "ack", "--all", "--json").json() == {"marked_viewed": 3}
    assert ids("--unread") == []
    assert velkor("errors", "--unread").stdout == "No errors.\n"
    assert velkor("errors", "ack", "--all").stdout == "Marked 0 error(s) as viewed.\n"


def test_agent_report_printed_and_sent(velkor, store, logged_in):
    printed = velkor("report", "the agent is stuck")
    assert printed.returncode == 0
    assert printed.stdout.startswith("Sync Agent Report")
    assert "the agent is stuck" in printed.stdout and "failure 3" in printed.stdout
    assert velkor("report", "x", "--json").json()["report"].startswith("Sync Agent Report")

    sent = velkor("report", "--send", "the agent is stuck", "--json")
    assert (sent.returncode, sent.json()) == (0, {"sent": True})
    [received] = logged_in.bug_reports
    assert received.subject == "Sync Agent BUG REPORT"
    assert "the agent is stuck" in received.description
    assert received.reported_by is not None  # sent as the logged-in user


def test_token_lifecycle(velkor, logged_in):
    assert velkor("tokens").stdout == "No API tokens stored locally.\n"

    created = velkor("tokens", "create", "--name", "ci", "--json")
    assert created.returncode == 0, created.stderr
    token = created.json()
    assert (token["name"], token["server_url"]) == ("ci", logged_in.url)
    assert token["api_token"].startswith("vkt_")
    [on_server] = logged_in.tokens
    assert on_server.uid == token["uid"]

    again = velkor("tokens", "create")
    assert again.returncode == 1
    assert again.stderr == "velkor: error: User 'demo' already has a local API token: delete it first ('velkor tokens' shows its UID)\n"

    [listed] = velkor("tokens", "--json").json()
    assert (listed["api_key_uid"], listed["api_key_name"], listed["user_name"]) == (token["uid"], "ci", "Demo User")
    assert "api_token" not in listed and token["api_token"] not in velkor("tokens").stdout

    valid = velkor("tokens", "check", token["uid"])
    assert (valid.returncode, valid.stdout) == (0, f"API token {token['uid']} is valid.\n")

    logged_in.revoke_token(token["uid"])  # revoked behind the client's back
    rejected = velkor("tokens", "check", token["uid"], "--json")
    assert (rejected.returncode, rejected.json()) == (1, {"valid": False})

    deleted = velkor("tokens", "delete", token["uid"])
    assert deleted.returncode == 0, deleted.stderr
    assert velkor("tokens", "--json").json() == []


def test_token_name_defaults_to_a_generated_one(velkor, logged_in):
    created = velkor("tokens", "create")
    assert created.returncode == 0, created.stderr
    assert created.stdout.startswith("Created API token '")
    assert "@" in created.stdout.splitlines()[0]
    assert "(shown only this once" in created.stdout


def test_login_with_a_wrong_password_is_refused(velkor, remote_server):
    run = velkor("login", remote_server.url, "demo", input="wrong\n")
    assert run.returncode == 1
    assert run.stderr == "velkor: error: 401 Unauthorized: Invalid username or password.\n"


def test_login_reads_the_password_from_standard_input(velkor, remote_server):
    from velkor_server import DEFAULT_DEMO_USER

    run = velkor("login", remote_server.url, "demo", "--json", input=DEFAULT_DEMO_USER.password + "\n")
    assert run.returncode == 0, run.stderr
    settings = run.json()
    assert (settings["username"], settings["server_url"]) == ("demo", remote_server.url)
    assert "session_token" not in settings


LOG_TEXT = (
    "2024-05-01 10:00:00,000 INFO velkor_vantel.agent: Sync agent started\n"
    "2024-05-01 10:00:01,000 ERROR velkor_vantel.agent: Sync of item 4 failed\n"
    "Traceback (most recent call last):\n"
    '  File "agent.py", line 98, in _sync_one\n'
    "ConnectorSyncError: File not found\n"
    "2024-05-01 10:00:02,000 INFO velkor_vantel.agent: Synchronized item 5\n"
)


@pytest.mark.parametrize(
    ("service", "file_name"), [("vantel", "vantel.log"), ("api", "api.log")]
)
def test_logs_keep_multi_line_records_whole(velkor, velkor_home, service, file_name):
    log_dir = velkor_home / "logs"
    log_dir.mkdir()
    (log_dir / file_name).write_text(LOG_TEXT, encoding="utf-8")

    last_two = velkor("logs", service, "-n", "2", "--json").json()
    assert last_two == [
        "2024-05-01 10:00:01,000 ERROR velkor_vantel.agent: Sync of item 4 failed\n"
        "Traceback (most recent call last):\n"
        '  File "agent.py", line 98, in _sync_one\n'
        "ConnectorSyncError: File not found",
        "2024-05-01 10:00:02,000 INFO velkor_vantel.agent: Synchronized item 5",
    ]
    assert velkor("logs", service).stdout == LOG_TEXT  # 20 records by default: all of them
    assert velkor("logs", service, "--lines", "-1", "--json").json()[0].endswith("Sync agent started")
    assert velkor("logs", service, "-n", "0").stdout == ""


def test_home_option_sets_the_root_folder(velkor, velkor_home, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    folder = tmp_path / "files"
    folder.mkdir()
    # A command that sets the suite up makes the folder, for the owner only.
    assert velkor("--home", str(elsewhere), "sources", "add", "Files", str(folder)).returncode == 0
    assert (elsewhere / "data" / "vantel.db").is_file()
    assert elsewhere.stat().st_mode & 0o777 == 0o700
    # After the command, and relative to the working folder.
    (tmp_path / "relative").mkdir()
    assert run_velkor("errors", "--home", "relative", cwd=tmp_path).returncode == 0
    assert (tmp_path / "relative" / "data" / "vantel.db").is_file()
    assert not (velkor_home / "data" / "vantel.db").exists()


@pytest.mark.parametrize("command", [["status"], ["errors"], ["items", "1"], ["tokens"], ["logs", "api"], ["sources"]])
def test_reading_commands_create_nothing_under_a_missing_home(velkor, tmp_path, command):
    mistyped = tmp_path / "mistyped"
    run = velkor("--home", str(mistyped), *command)
    assert run.returncode == 1
    assert run.stderr == (
        f"velkor: error: there is no suite folder at {mistyped}: check --home (or VELKOR_HOME), or set one up"
        " with 'velkor login SERVER_URL USERNAME' or 'velkor services install'\n"
    )
    assert not mistyped.exists()


def test_console_script_entry_point(velkor_home, capsys):
    from velkor_api.cli import main

    assert main(["status", "--json"]) == 0
    assert '"vantel_service": "not_installed"' in capsys.readouterr().out
    script = Path(sys.executable).with_name("velkor")
    if not script.exists():
        pytest.skip("the package is not installed here (sources on PYTHONPATH): no console script")
    completed = subprocess.run([str(script), "--help"], capture_output=True, text=True, env=cli_environment(), timeout=90)
    assert completed.returncode == 0
    assert completed.stdout.startswith("usage: velkor")
