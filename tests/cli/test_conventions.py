"""What a person expects of any command-line tool: version, help, completion, tables that
fit, one JSON key style, exit statuses a script can branch on, and one line per mistake."""

from __future__ import annotations

import asyncio
import re
import subprocess

import pytest

SNAKE_CASE = re.compile(r"^[a-z][a-z0-9_]*$")


def test_version_and_bare_command(velkor):
    version = velkor("--version")
    assert version.returncode == 0
    assert re.fullmatch(r"velkor \S.*\n", version.stdout)
    bare = velkor()
    assert (bare.returncode, bare.stderr) == (0, "")
    assert bare.stdout.startswith("usage: velkor")
    for command in ("sources", "server", "login", "services", "completion"):
        assert f"\n    {command}" in bare.stdout


@pytest.mark.parametrize("shell", ["bash", "zsh"])
def test_completion_scripts_come_from_the_parser(velkor, shell):
    run = velkor("completion", shell)
    assert run.returncode == 0, run.stderr
    for word in ("sources", "--not-synchronized", "--order-by", "data_identifier"):
        assert word in run.stdout
    if shell == "bash":
        syntax = subprocess.run(["bash", "-n"], input=run.stdout, capture_output=True, text=True, timeout=30)
        assert syntax.returncode == 0, syntax.stderr
    else:
        assert run.stdout.startswith("#compdef velkor")


async def _add_errors(*messages: str) -> None:
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context

    async with get_db_session_context() as db:
        for message in messages:
            await crud_sync_status.add_sync_status_error(db, message, source="Documents")


LONG_MESSAGE = "Sync of item 4 (scan-0042.pdf) failed: File not found: " + "/very/deep/folder" * 8


def test_tables_fit_the_terminal_and_json_keeps_the_whole_text(velkor, velkor_home, monkeypatch):
    asyncio.run(_add_errors(LONG_MESSAGE, "short"))
    monkeypatch.setenv("COLUMNS", "60")
    narrow = velkor("errors")
    assert narrow.returncode == 0
    lines = narrow.stdout.splitlines()
    assert max(map(len, lines)) <= 60
    assert lines[-2].endswith("short") and lines[-1].endswith("\u2026")  # newest first
    # The time stays whole, the message gives way (the two errors may be a second apart).
    assert [len(field) for field in lines[-1].split()[1:3]] == [len(field) for field in lines[-2].split()[1:3]]
    assert [error["message"] for error in velkor("errors", "--json").json()] == ["short", LONG_MESSAGE]
    # Into a pipe or a file, without COLUMNS: whole lines.
    monkeypatch.delenv("COLUMNS")
    assert velkor("errors").stdout.splitlines()[-1].endswith(LONG_MESSAGE)


def _keys(data: object) -> set[str]:
    if isinstance(data, dict):
        return set(data) | {key for value in data.values() for key in _keys(value)}
    if isinstance(data, list):
        return {key for value in data for key in _keys(value)}
    return set()


def test_json_keys_are_snake_case_everywhere(velkor, store, logged_in):
    item = str(store.item_ids["c.txt"])
    commands = [
        ["status"], ["errors"], ["items", str(store.source_id)], ["item", item], ["item", item, "--prioritize"],
        ["sources"], ["tokens", "create", "--name", "n"], ["tokens"], ["errors", "ack", "--all"],
    ]  # fmt: skip
    keys: set[str] = set()
    for command in commands:
        run = velkor(*command, "--json")
        assert run.returncode == 0, (command, run.stderr)
        keys |= _keys(run.json())
    assert {"data_identifier", "has_priority", "sync_priority", "sync_record", "sync_source_id"} <= keys
    assert [key for key in keys if not SNAKE_CASE.match(key)] == []


def test_friendly_labels_in_text(velkor, store):
    assert "Sync API service    not installed" in velkor("status").stdout
    item = str(store.item_ids["b.txt"])  # seeded with priority
    velkor("item", item, "--prioritize")
    assert "  Sync priority      highest\n" in velkor("item", item).stdout


@pytest.mark.parametrize(
    ("command", "hint"),
    [
        (["errors", "--limit", "2"], "1 more error: add --skip 2 to see it."),
        (["errors", "--limit", "1", "--skip", "1"], "1 more error: add --skip 2 to see it."),
        (["errors", "--limit", "1"], "2 more errors: add --skip 1 to see them."),
        (["errors", "--limit", "3"], None),
        (["items", "SOURCE", "--limit", "3"], "1 more item: add --offset 3 to see it."),
        (["items", "SOURCE", "--limit", "1"], "3 more items: add --offset 1 to see them."),
        # The count applies the listing's filters: two items are not synchronized.
        (["items", "SOURCE", "--limit", "1", "--not-synchronized"], "1 more item: add --offset 1 to see it."),
        (["items", "SOURCE", "--limit", "1", "--query", "TXT"], "2 more items: add --offset 1 to see them."),
        (["items", "SOURCE", "--limit", "1", "--offset", "3"], None),
    ],
    ids=lambda value: " ".join(value) if isinstance(value, list) else "",
)
def test_a_full_page_says_how_many_more_follow(velkor, store, command, hint):
    args = [str(store.source_id) if arg == "SOURCE" else arg for arg in command]
    text = velkor(*args).stdout.splitlines()
    if hint is None:
        assert "more" not in text[-1]
    else:
        assert text[-1] == hint
    assert isinstance(velkor(*args, "--json").json(), list)  # JSON is the page alone


def test_a_count_past_the_limit_says_only_that_many_follow(velkor, store):
    from velkor_api.cli.app import COUNT_LIMIT
    from velkor_vantel.crud.sync_status import crud_sync_status
    from velkor_vantel.db import get_db_session_context

    async def add_errors():
        async with get_db_session_context() as db:
            await crud_sync_status.add_sync_status_errors(db, [("again", None)] * COUNT_LIMIT)

    asyncio.run(add_errors())  # 3 seeded, so COUNT_LIMIT + 2 follow the first
    assert velkor("errors", "--limit", "1").stdout.splitlines()[-1] == (
        f"Over {COUNT_LIMIT:,} more errors: add --skip 1 to see the next ones."
    )
    assert velkor("errors", "--limit", "3").stdout.splitlines()[-1] == (
        f"{COUNT_LIMIT:,} more errors: add --skip 3 to see them."
    )


def test_tokens_check_tells_invalid_from_unreachable(velkor, logged_in):
    help_text = " ".join(velkor("tokens", "check", "--help").stdout.split())
    assert "0 valid, 1 not valid" in help_text and "3 the server cannot be reached" in help_text
    uid = velkor("tokens", "create", "--json").json()["uid"]
    assert velkor("tokens", "check", uid).returncode == 0
    logged_in.revoke_token(uid)
    assert velkor("tokens", "check", uid).returncode == 1
    logged_in.stop()
    unreachable = velkor("tokens", "check", uid)
    assert unreachable.returncode == 3
    assert unreachable.stderr.startswith("velkor: error: Cannot reach the server")
    assert len(unreachable.stderr.splitlines()) == 1 and unreachable.stdout == ""


BAD_URLS = ["not-a-url", "ftp://example.org", "", "http://[::1", "http://127.0.0.1:port", "http://"]


@pytest.mark.parametrize("url", BAD_URLS)
def test_unusable_server_urls_are_refused_in_one_line(velkor, url):
    run = velkor("login", url, "alice", "--password", "x")
    assert run.returncode == 1
    assert run.stderr.startswith(f"velkor: error: {url!r} is not a server URL")
    assert run.stderr.endswith("a usable server URL is http:// or https:// and a host, like http://127.0.0.1:8000\n")
    assert len(run.stderr.splitlines()) == 1


@pytest.mark.parametrize(
    ("relative_path", "command", "expected"),
    [
        ("data/vantel.db", ["status"], "the store {path} is damaged (file is not a database): move it aside"),
        ("data/vantel.db", ["items", "1"], "the store {path} is damaged (file is not a database): move it aside"),
        ("data/client.db", ["tokens"], "the store {path} is damaged (file is not a database): move it aside"),
        ("config/user_settings.json", ["tokens", "create"], "the settings file {path} is damaged: move it aside"),
    ],
)
def test_damaged_files_are_named_and_left_alone(velkor, velkor_home, relative_path, command, expected):
    path = velkor_home / relative_path
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b'{"user_sub": 5 and not a database' * 100)
    run = velkor(*command)
    assert run.returncode == 1
    assert run.stderr.startswith("velkor: error: " + expected.format(path=path))
    assert len(run.stderr.splitlines()) == 1
    assert path.read_bytes().startswith(b'{"user_sub": 5 and not')  # the user's file, untouched


def test_a_home_that_is_a_file_is_refused(velkor, tmp_path):
    file = tmp_path / "not-a-folder"
    file.write_text("x")
    run = velkor("--home", str(file), "services", "install")
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"velkor: error: the suite's folder {file} is a file, not a folder: name another one with --home\n"
