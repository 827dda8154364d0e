"""The loopback remote server, spoken to over plain HTTP."""

import hashlib
import json
import logging
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from shared import call_server as call
from velkor_server import DEFAULT_DEMO_USER, RemoteServer

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def login_session(server_url, username=DEFAULT_DEMO_USER.username, password=DEFAULT_DEMO_USER.password):
    status, answer = call(server_url, "POST", "/api/v1/auth/login", {"username": username, "password": password})
    assert status == 200, answer
    return {"Authorization": f"Bearer {answer['session_token']}"}, answer["user"]


def test_login_returns_a_session_for_known_users_only(remote_server):
    sub = remote_server.add_user("ada", "s3cret", "Ada", "Lovelace")
    headers, user = login_session(remote_server.url, "ada", "s3cret")
    assert user == {"sub": sub, "username": "ada", "firstname": "Ada", "lastname": "Lovelace"}
    assert call(remote_server.url, "GET", "/api/v1/auth/me", headers=headers) == (200, user)

    for credentials in ({"username": "ada", "password": "wrong"}, {"username": "nobody", "password": "s3cret"}):
        assert call(remote_server.url, "POST", "/api/v1/auth/login", credentials) == (
            401,
            {"detail": "Invalid username or password."},
        )


def test_logout_ends_the_session(remote_server):
    headers, _ = login_session(remote_server.url)
    assert call(remote_server.url, "POST", "/api/v1/auth/logout", headers=headers) == (204, None)
    assert call(remote_server.url, "GET", "/api/v1/auth/me", headers=headers)[0] == 401


def test_token_lifecycle_keeps_only_a_hash(remote_server):
    url = remote_server.url
    headers, user = login_session(url)

    status, created = call(url, "POST", "/api/v1/tokens", {"name": "laptop"}, headers)
    assert status == 201 and set(created) == {"uid", "name", "api_token"} and created["name"] == "laptop"
    value = created["api_token"]

    (stored,) = remote_server.tokens
    assert (stored.uid, stored.name, stored.owner_sub) == (created["uid"], "laptop", user["sub"])
    assert stored.token_sha256 == hashlib.sha256(value.encode()).hexdigest()
    # Nowhere in the server's state is the value itself.
    assert value not in repr(vars(remote_server.state))

    check = {"X-API-Key": value}
    assert call(url, "POST", "/api/v1/tokens/check", headers=check) == (200, {"valid": True})
    assert call(url, "DELETE", f"/api/v1/tokens/{created['uid']}", headers=headers) == (204, None)
    assert call(url, "DELETE", f"/api/v1/tokens/{created['uid']}", headers=headers) == (
        404,
        {"detail": "Token not found."},
    )
    assert call(url, "POST", "/api/v1/tokens/check", headers=check) == (401, {"detail": "Invalid or revoked API token."})
    assert remote_server.tokens == []


@pytest.mark.parametrize(
    "headers",
    [{}, {"X-API-Key": ""}, {"X-API-Key": "vkt_never-issued"}],
    ids=["no key", "empty key", "unknown key"],
)
def test_check_rejects_keys_it_did_not_issue(remote_server, headers):
    status, answer = call(remote_server.url, "POST", "/api/v1/tokens/check", headers=headers)
    assert status == 401 and answer["detail"]


def test_server_side_revoke_invalidates_the_token(remote_server):
    headers, _ = login_session(remote_server.url)
    _, created = call(remote_server.url, "POST", "/api/v1/tokens", {"name": "t"}, headers)
    assert remote_server.revoke_token(created["uid"]) is True
    assert remote_server.revoke_token(created["uid"]) is False
    status, _ = call(remote_server.url, "POST", "/api/v1/tokens/check", headers={"X-API-Key": created["api_token"]})
    assert status == 401


def test_tokens_need_a_session_and_belong_to_their_owner(remote_server):
    url = remote_server.url
    remote_server.add_user("bob", "pw")
    owner, _ = login_session(url)
    other, _ = login_session(url, "bob", "pw")
    _, created = call(url, "POST", "/api/v1/tokens", {"name": "t"}, owner)

    for headers in ({}, {"Authorization": "Bearer not-a-session"}, {"Authorization": "Basic abc"}):
        assert call(url, "POST", "/api/v1/tokens", {"name": "t"}, headers)[0] == 401
        assert call(url, "DELETE", f"/api/v1/tokens/{created['uid']}", headers=headers)[0] == 401
    # Someone else's token is refused, not reported unknown (a client counts that as revoked),
    # and it survives.
    assert call(url, "DELETE", f"/api/v1/tokens/{created['uid']}", headers=other)[0] == 403
    assert [t.uid for t in remote_server.tokens] == [created["uid"]]


def test_bug_reports_are_stored_and_listed_to_their_sender(remote_server):
    url = remote_server.url
    headers, user = login_session(url)
    status, answer = call(url, "POST", "/api/v3/bug-reports", {"subject": "mine", "description": "m\nline"}, headers)
    assert status == 201 and answer["reported_by"] == user["sub"]

    received = [(r.subject, r.description, r.reported_by) for r in remote_server.bug_reports]
    assert received == [("mine", "m\nline", user["sub"])]
    status, listed = call(url, "GET", "/api/v3/bug-reports", headers=headers)
    assert status == 200
    assert [(r["subject"], r["description"], r["reported_by"]) for r in listed] == received


@pytest.mark.parametrize(
    "raw_body, status",
    [
        (b"", 400),
        (b"{not json", 400),
        (b'["subject", "description"]', 400),
        (b'{"subject": "s"}', 422),
        (b'{"subject": "", "description": "d"}', 422),
        (b'{"subject": 1, "description": "d"}', 422),
    ],
)
def test_malformed_requests_are_refused_with_a_reason(remote_server, raw_body, status):
    headers, _ = login_session(remote_server.url)
    code, answer = call(remote_server.url, "POST", "/api/v3/bug-reports", raw_body=raw_body, headers=headers)
    assert code == status and answer["detail"]
    assert remote_server.bug_reports == []


def test_validation_errors_do_not_echo_submitted_values(remote_server):
    status, answer = call(
        remote_server.url, "POST", "/api/v1/auth/login", {"username": "ada", "password": ["hunter2-secret"]}
    )
    assert status == 422 and "password" in answer["detail"] and "hunter2-secret" not in answer["detail"]


def test_unknown_paths_and_methods(remote_server):
    assert call(remote_server.url, "GET", "/api/v9/nothing") == (404, {"detail": "Not found."})
    assert call(remote_server.url, "PUT", "/api/v1/tokens", {}) == (405, {"detail": "Method not allowed."})
    assert [(r.method, r.path, r.status) for r in remote_server.requests] == [
        ("GET", "/api/v9/nothing", 404),
        ("PUT", "/api/v1/tokens", 405),
    ]


def test_log_lines_never_carry_secrets(remote_server, caplog):
    caplog.set_level(logging.DEBUG, logger="velkor_server")
    url = remote_server.url
    headers, _ = login_session(url)
    _, created = call(url, "POST", "/api/v1/tokens", {"name": "t"}, headers)
    call(url, "POST", "/api/v1/tokens/check?key=leak", headers={"X-API-Key": created["api_token"]})
    call(url, "DELETE", f"/api/v1/tokens/{created['uid']}", headers=headers)

    session_token = headers["Authorization"].split()[1]
    assert "/api/v1/tokens/check" in caplog.text
    for secret in (created["api_token"], session_token, DEFAULT_DEMO_USER.password, "leak"):
        assert secret not in caplog.text


def test_in_process_server_stops_and_frees_its_port():
    with RemoteServer(users=[]) as server:
        url = server.url
        assert call(url, "POST", "/api/v1/auth/login", {"username": "demo", "password": "demo-password"})[0] == 401
    assert not server.running
    with pytest.raises(urllib.error.URLError):
        _NO_PROXY.open(url + "/api/v3/bug-reports", timeout=30)


@pytest.fixture(params=["--users-file -", "--user ada:pw:Ada"])
def server_program(tmp_path, request):
    """``python -m velkor_server`` on a free port, knowing the user ada (password "pw") from
    standard input or from its arguments; killed after the test whatever happens."""
    state_file = tmp_path / "server.json"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(str(Path(p).resolve()) for p in sys.path if p)}
    process = subprocess.Popen(
        [sys.executable, "-m", "velkor_server", "--port", "0", "--state-file", str(state_file), *request.param.split()],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    process.stdin.write("ada:pw:Ada\n")
    process.stdin.close()
    try:
        yield process, state_file
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=60)
        process.stdout.close()
        process.stderr.close()


def test_program_announces_its_url_and_cleans_up(server_program):
    process, state_file = server_program
    deadline = time.monotonic() + 60
    while not state_file.exists():
        assert process.poll() is None, process.stderr.read()
        assert time.monotonic() < deadline, "the server never wrote its state file"
        time.sleep(0.05)
    state = json.loads(state_file.read_text())
    assert state["pid"] == process.pid
    assert process.stdout.readline().strip() == state["url"]

    # The user given replaces the demo user.
    assert call(state["url"], "POST", "/api/v1/auth/login", {"username": "ada", "password": "pw"})[0] == 200
    assert call(state["url"], "POST", "/api/v1/auth/login", {"username": "demo", "password": "demo-password"})[0] == 401
    # Only --user puts the password where other users see it, and the program says so.
    in_arguments = b"ada:pw" in Path(f"/proc/{process.pid}/cmdline").read_bytes()

    process.terminate()
    assert process.wait(timeout=60) == 0
    assert not state_file.exists()
    warned = "warning: --user shows its password to every user of this machine" in process.stderr.read()
    assert in_arguments == warned == ("--user" in process.args)
