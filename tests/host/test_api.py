"""Every endpoint of the sync API over the real stand-ins: main paths and mapped errors."""

from __future__ import annotations

import asyncio
import json

import pytest

from shared import in_store
from velkor_api.cli import render
from velkor_api.python_api.admin import logs
from velkor_api.python_api.sync import pelorins, vantel

PROBLEM = "application/problem+json"


def assert_problem(response, status, detail):
    assert response.status_code == status, response.text
    assert response.headers["content-type"] == PROBLEM
    body = response.json()
    assert body["status"] == status and body["detail"] == detail, body
    assert set(body) >= {"type", "title", "status", "detail"}
    assert "Traceback" not in response.text


@pytest.fixture
def failed_item(store):
    """The id of the seeded item that failed to sync (it has a sync record)."""
    return store.item_ids["c.txt"]


def as_cli_json(result):
    """What ``velkor ... --json`` prints for an operation's result."""
    return json.loads(render.to_json(result))


# --- the sync agent --------------------------------------------------------------


def test_status_has_the_keys_of_the_command_line_tool(api, store):
    response = api.get("/api/v1/sync/status")
    assert response.status_code == 200
    assert response.json() == as_cli_json(asyncio.run(vantel.get_sync_status()))
    assert response.json()["vantel_service"] == "not_installed"


@pytest.mark.parametrize(
    ("path", "detail"),
    [
        ("/api/v1/sync/start", "Sync agent is not installed, cannot start"),
        ("/api/v1/sync/stop", "Sync agent is not running, cannot stop"),
    ],
)
def test_start_and_stop_refused_without_the_service(api, path, detail):
    assert_problem(api.post(path), 409, detail)


def test_agent_started_and_stopped(api, installed_services):
    started = api.post("/api/v1/sync/start")
    assert started.status_code == 200, started.text
    assert (started.json()["vantel_service"], started.json()["vantel_status"]) == ("running", "running")
    assert_problem(api.post("/api/v1/sync/start"), 409, "Sync agent is already running")

    stopped = api.post("/api/v1/sync/stop")
    assert stopped.status_code == 200, stopped.text
    assert (stopped.json()["vantel_service"], stopped.json()["vantel_status"]) == ("not_running", "unavailable")


def test_error_log_paging_and_acknowledging(api, store):
    newest_first = list(reversed(store.error_ids))
    assert [e["id"] for e in api.get("/api/v1/sync/errors").json()] == newest_first
    assert [e["id"] for e in api.get("/api/v1/sync/errors", params={"limit": 1, "skip": 1}).json()] == newest_first[1:2]

    acknowledged = api.patch(f"/api/v1/sync/errors/{store.error_ids[0]}", json={"viewed": True})
    assert acknowledged.status_code == 200
    assert acknowledged.json()["viewed"] is True
    unread = api.get("/api/v1/sync/errors", params={"viewed": False}).json()
    assert [e["id"] for e in unread] == newest_first[:2]

    assert api.post("/api/v1/sync/errors/viewed").json() == {"marked_viewed": 2}
    assert api.get("/api/v1/sync/errors", params={"viewed": "false"}).json() == []
    assert api.patch(f"/api/v1/sync/errors/{store.error_ids[0]}", json={"viewed": False}).json()["viewed"] is False


def test_unknown_error_record(api, store):
    response = api.patch("/api/v1/sync/errors/999", json={"viewed": True})
    assert response.status_code == 404
    assert response.json()["title"] == "Error record not found"


# --- sync items ------------------------------------------------------------------

LISTINGS = [
    ({}, ["b.txt", "report.md", "a.txt", "c.txt"]),  # queue order: priority, then id
    ({"is_synchronized": True}, ["report.md", "a.txt"]),
    ({"is_synchronized": False, "scope_identifier": "office"}, ["b.txt"]),
    ({"has_priority": False}, ["report.md", "a.txt", "c.txt"]),
    ({"query": "REP"}, ["report.md"]),
    ({"order_by": "data_identifier", "order_direction": "desc"}, ["report.md", "c.txt", "b.txt", "a.txt"]),
    ({"order_by": "id", "offset": 1, "limit": 2}, ["b.txt", "c.txt"]),
    ({"limit": 0}, []),
]


@pytest.mark.parametrize(("params", "expected"), LISTINGS, ids=[str(p) for p, _ in LISTINGS])
def test_item_listing(api, store, params, expected):
    response = api.get(f"/api/v1/sync/sources/{store.source_id}/items", params=params)
    assert response.status_code == 200, response.text
    assert [item["data_identifier"] for item in response.json()] == expected


def test_item_listing_and_item_have_the_keys_of_the_command_line_tool(api, store, failed_item):
    listed = api.get(f"/api/v1/sync/sources/{store.source_id}/items").json()
    assert listed == as_cli_json(asyncio.run(pelorins.list_pelorins(store.source_id)))
    item = api.get(f"/api/v1/sync/items/{failed_item}").json()
    assert item == as_cli_json(asyncio.run(pelorins.get_sync_item(failed_item)))
    assert [entry["message"] for entry in item["sync_record"]] == ["File not found: /nowhere/c.txt"]


def test_reset_and_prioritize(api, failed_item):
    assert api.post(f"/api/v1/sync/items/{failed_item}/reset").status_code == 204
    assert api.get(f"/api/v1/sync/items/{failed_item}").json()["attempts"] == 0
    assert api.post(f"/api/v1/sync/items/{failed_item}/prioritize").status_code == 204
    assert api.get(f"/api/v1/sync/items/{failed_item}").json()["has_priority"] is True


# Per subject: where its reports are made, the user's message, the heading, and what the
# report must tell about the subject.
REPORTS = {
    "agent": ("/api/v1/sync", "It stalls.", "Sync Agent Report\n", "failure 3"),
    "item": ("/api/v1/sync/items/{failed_item}", "Never arrives.", "Sync Item Report\n", "c.txt"),
}


@pytest.mark.parametrize("kind", ["report", "report/generate"])
@pytest.mark.parametrize("subject", REPORTS)
def test_report_text(api, failed_item, subject, kind):
    base, message, heading, about = REPORTS[subject]
    response = api.post(f"{base.format(failed_item=failed_item)}/{kind}", json={"message": message})
    assert response.status_code == 200
    report = response.json()["report"]
    assert report.startswith(heading) and message in report and about in report


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("GET", "/api/v1/sync/items/999", None),
        ("POST", "/api/v1/sync/items/999/reset", None),
        ("POST", "/api/v1/sync/items/999/prioritize", None),
        ("POST", "/api/v1/sync/items/999/report", {"message": "m"}),
        ("POST", "/api/v1/sync/items/999/report/send", {"message": "m"}),
    ],
)
def test_unknown_item(api, store, method, path, body):
    assert_problem(api.request(method, path, json=body), 404, "Sync item 999 not found")


def test_unknown_source(api, store):
    assert_problem(api.get("/api/v1/sync/sources/999/items"), 404, "Sync source 999 not found")


@pytest.mark.parametrize(
    ("path", "params"),
    [
        ("/api/v1/sync/sources/one/items", {}),
        ("/api/v1/sync/sources/1/items", {"order_by": "size"}),
        ("/api/v1/sync/sources/1/items", {"limit": -1}),
        ("/api/v1/sync/sources/1/items", {"is_synchronized": "perhaps"}),
        ("/api/v1/sync/sources/99999999999999999999/items", {}),
        ("/api/v1/sync/errors", {"skip": "x"}),
        ("/api/v1/logs/mail", {}),
        ("/api/v1/logs/api", {"n": -2}),
    ],
)
def test_invalid_input_is_a_problem_naming_the_field(api, store, path, params):
    response = api.get(path, params=params)
    assert response.status_code == 422
    assert response.headers["content-type"] == PROBLEM
    body = response.json()
    assert body["errors"] and body["detail"].startswith(".".join(map(str, body["errors"][0]["loc"])))


def test_a_body_that_is_not_the_schema(api, store):
    response = api.patch(f"/api/v1/sync/errors/{store.error_ids[0]}", json={"viewed": "maybe", "extra": 1})
    assert response.status_code == 422
    assert {tuple(error["loc"]) for error in response.json()["errors"]} == {("body", "viewed"), ("body", "extra")}


# --- reports sent to the server ------------------------------------------------------


def test_reports_sent_to_the_server(api, failed_item, logged_in, remote_server):
    assert api.post("/api/v1/sync/report/send", json={"message": "agent"}).status_code == 204
    assert api.post(f"/api/v1/sync/items/{failed_item}/report/send", json={"message": "item"}).status_code == 204
    subjects = [report.subject for report in remote_server.state.bug_reports]
    assert subjects == ["Sync Agent BUG REPORT", "Sync Item BUG REPORT"]


def test_report_without_a_server(api, store):
    assert_problem(
        api.post("/api/v1/sync/report/send", json={"message": "m"}), 401, "No server URL configured; log in first."
    )


def test_report_to_a_server_that_is_down(api, store, logged_in, remote_server):
    remote_server.stop()
    response = api.post("/api/v1/sync/report/send", json={"message": "m"})
    assert response.status_code == 503
    assert response.json()["title"] == "Server unreachable"


# --- API tokens ------------------------------------------------------------------


def test_token_lifecycle(api, logged_in):
    assert api.get("/api/v1/tokens").json() == []
    created = api.post("/api/v1/tokens", json={"name": "laptop"})
    assert created.status_code == 201, created.text
    token = created.json()
    assert set(token) == {"uid", "name", "api_token", "server_url"} and token["name"] == "laptop"

    assert_problem(
        api.post("/api/v1/tokens", json={}),
        409,
        f"User '{logged_in.user_sub}' already has a local API token. Delete it first.",
    )
    [listed] = api.get("/api/v1/tokens").json()
    assert (listed["api_key_uid"], listed["api_key_name"]) == (token["uid"], "laptop")
    assert "api_token" not in listed
    assert api.get(f"/api/v1/tokens/{token['uid']}/check").json() == {"valid": True}

    assert api.delete(f"/api/v1/tokens/{token['uid']}").status_code == 204
    missing = f"No local token found with uid '{token['uid']}'."
    assert_problem(api.get(f"/api/v1/tokens/{token['uid']}/check"), 404, missing)
    assert_problem(api.delete(f"/api/v1/tokens/{token['uid']}"), 404, missing)


def test_token_needs_a_logged_in_user(api):
    assert_problem(api.post("/api/v1/tokens"), 401, "No user is currently logged in.")


def test_token_server_down_and_server_refusing(api, logged_in, remote_server):
    from sqlalchemy import select

    from velkor_client.local.database import get_db_session_context
    from velkor_client.local.models.tables import Users

    created = api.post("/api/v1/tokens", json={"name": "laptop"}).json()
    # A token is revoked with its own value: a local record whose value is not the token's
    # any more is refused by the server.
    with get_db_session_context() as session:
        user = session.scalars(select(Users).where(Users.username == logged_in.user_sub)).one()
        user.api_token = {**user.api_token, "api_token": "vkt_not-the-token"}
    refused = api.delete(f"/api/v1/tokens/{created['uid']}")
    assert refused.status_code == 502
    assert refused.json()["detail"].startswith("Server error while revoking token: 401")
    assert created["api_token"] not in refused.text

    remote_server.stop()
    assert_problem(
        api.get(f"/api/v1/tokens/{created['uid']}/check"), 503, "Cannot reach the server to validate the token."
    )


# --- logs --------------------------------------------------------------------------


def test_log_records(api, velkor_home):
    log_dir = velkor_home / "logs"
    log_dir.mkdir(exist_ok=True)
    lines = [f"2026-12-12 10:00:0{i},000 INFO velkor.sync_api: record {i}" for i in range(3)]
    (log_dir / "api.log").write_text("\n".join(lines[:2]) + "\nTraceback line\n" + lines[2] + "\n")
    assert api.get("/api/v1/logs/api", params={"n": 2}).json() == [lines[1] + "\nTraceback line", lines[2]]
    assert len(api.get("/api/v1/logs/api", params={"n": -1}).json()) == 3


def test_missing_log_file(api):
    response = api.get("/api/v1/logs/vantel")
    assert response.status_code == 404
    assert response.json()["title"] == "Log file not found"


# --- how operations' own failures are answered -------------------------------------


def test_argument_rules_of_an_operation_are_a_422(api, monkeypatch):
    def refuses_its_arguments(*args):
        raise TypeError("get_sync_errors() argument 'limit' must be int, not str")

    monkeypatch.setattr(vantel, "get_sync_errors", refuses_its_arguments)
    assert_problem(api.get("/api/v1/sync/errors"), 422, "get_sync_errors() argument 'limit' must be int, not str")


def test_a_fault_inside_an_operation_is_a_500_without_its_text(api, monkeypatch):
    async def fails(*args):
        raise TypeError("internal detail /secret/path")

    monkeypatch.setattr(vantel, "get_sync_errors", fails)
    response = api.get("/api/v1/sync/errors")
    assert response.status_code == 500
    assert response.headers["content-type"] == PROBLEM
    assert "secret" not in response.text and "Traceback" not in response.text


def test_the_logs_operation_is_looked_up_at_call_time(api, monkeypatch):
    calls = []
    monkeypatch.setattr(logs, "get_recent_log_lines", lambda service, n: calls.append((service, n)) or ["one"])
    assert api.get("/api/v1/logs/vantel", params={"n": 7}).json() == ["one"]
    assert calls == [(logs.LogService.vantel, 7)]
