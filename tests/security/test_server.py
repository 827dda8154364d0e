"""Finding 5: the loopback server lets no one in who has no session, answers only requests
meant for it, bounds what one client holds, and tells nothing about which users exist."""

from __future__ import annotations

import asyncio
import json
import logging
import socket
import struct
from datetime import timedelta

import pytest

from shared import call_server, in_store, wait_until
from velkor_server import DEFAULT_DEMO_USER, RemoteServer, server as server_module, state as state_module

def session(url, username=DEFAULT_DEMO_USER.username, password=DEFAULT_DEMO_USER.password):
    status, answer = call_server(url, "POST", "/api/v1/auth/login", {"username": username, "password": password})
    assert status == 200, answer
    return {"Authorization": f"Bearer {answer['session_token']}"}


def raw_exchange(server, request_bytes):
    host, port = server.url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        connection.sendall(request_bytes)
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    return answer


@pytest.mark.parametrize(
    "method, path",
    [
        ("GET", "/api/v3/bug-reports"),
        ("POST", "/api/v3/bug-reports"),
        ("GET", "/api/v1/auth/me"),
        ("POST", "/api/v1/tokens"),
        ("DELETE", "/api/v1/tokens/some-uid"),
    ],
)
def test_every_endpoint_but_login_needs_a_session(remote_server, method, path):
    body = {"subject": "s", "description": "d"} if method == "POST" else None
    assert call_server(remote_server.url, method, path, body)[0] == 401
    assert remote_server.bug_reports == [] and remote_server.tokens == []


def test_bug_reports_are_listed_to_their_sender_only(remote_server):
    remote_server.add_user("mallory", "mallory-password")
    ada = session(remote_server.url)
    mallory = session(remote_server.url, "mallory", "mallory-password")
    report = {"subject": "Sync Item BUG REPORT", "description": "Configuration: {'secret_access_key': '...'}"}
    assert call_server(remote_server.url, "POST", "/api/v3/bug-reports", report, ada)[0] == 201

    assert call_server(remote_server.url, "GET", "/api/v3/bug-reports", headers=mallory) == (200, [])
    status, listed = call_server(remote_server.url, "GET", "/api/v3/bug-reports", headers=ada)
    assert status == 200 and [r["description"] for r in listed] == [report["description"]]


@pytest.mark.parametrize(
    "content_type",
    ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"],
)
def test_a_body_a_web_page_could_send_unasked_is_refused(remote_server, content_type):
    headers = session(remote_server.url)
    body = json.dumps({"subject": "forged", "description": "d"}).encode()
    assert call_server(remote_server.url, "POST", "/api/v3/bug-reports", raw_body=body, headers=headers, content_type=content_type)[0] == 415
    assert remote_server.bug_reports == []


@pytest.mark.parametrize("host", ["attacker.example:{port}", "127.0.0.1:1", "", "localhost.attacker.example:{port}"])
def test_a_request_for_another_host_name_is_refused(remote_server, host):
    port = remote_server.url.rsplit(":", 1)[1]
    header = f"Host: {host.format(port=port)}\r\n" if host else ""
    request = (
        "POST /api/v1/auth/login HTTP/1.1\r\n" + header + "Content-Type: application/json\r\n"
        'Content-Length: 45\r\nConnection: close\r\n\r\n{"username": "demo", "password": "x12345678"}'
    )
    answer = raw_exchange(remote_server, request.encode())
    assert answer.startswith(b"HTTP/1.0 421 ") or answer.startswith(b"HTTP/1.1 421 ")


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}"])
def test_the_server_s_own_names_are_accepted(remote_server, host):
    port = remote_server.url.rsplit(":", 1)[1]
    request = f"GET /api/v1/auth/me HTTP/1.1\r\nHost: {host.format(port=port)}\r\nConnection: close\r\n\r\n"
    assert b" 401 " in raw_exchange(remote_server, request.encode()).split(b"\r\n")[0]


@pytest.mark.parametrize(
    "request_bytes",
    [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1 extra\r\n\r\n", b"GET /x HTTP/9.9\r\n\r\n"],
    ids=["no path", "too many words", "unknown version"],
)
def test_a_malformed_request_gets_400_and_no_traceback(remote_server, request_bytes, capfd):
    answer = raw_exchange(remote_server, request_bytes)
    status_line, _, rest = answer.partition(b"\r\n")
    assert status_line.split(b" ")[1] in (b"400", b"505")
    assert json.loads(rest.partition(b"\r\n\r\n")[2])["detail"]
    assert "Traceback" not in capfd.readouterr().err


def test_a_client_that_goes_away_mid_answer_leaves_no_traceback(remote_server, capfd):
    headers = session(remote_server.url)
    big = {"subject": "s", "description": "x" * 900_000}
    assert call_server(remote_server.url, "POST", "/api/v3/bug-reports", big, headers)[0] == 201
    host, port = remote_server.url.removeprefix("http://").split(":")
    request = f"GET /api/v3/bug-reports HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: {headers['Authorization']}\r\n\r\n"
    for _ in range(5):
        with socket.create_connection((host, int(port)), timeout=30) as connection:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset on close
            connection.sendall(request.encode())
            connection.recv(1)  # the answer has begun
    wait_until(lambda: remote_server._httpd._open == 0, "the broken connections to end")
    assert "Traceback" not in capfd.readouterr().err
    assert call_server(remote_server.url, "GET", "/api/v3/bug-reports", headers=headers)[0] == 200


def test_idle_connections_are_capped_per_client_and_timed_out():
    with RemoteServer() as server:
        host, port = server.url.removeprefix("http://").split(":")
        idle = [socket.create_connection((host, int(port)), timeout=30) for _ in range(server_module.MAX_CONNECTIONS_PER_CLIENT)]
        try:
            wait_until(lambda: server._httpd._open == len(idle), "every idle connection to be taken")
            with socket.create_connection((host, int(port)), timeout=30) as extra:
                assert extra.recv(100).startswith(b"HTTP/1.1 503 ")
            # A silent connection is closed by the server after its timeout.
            assert idle[0].recv(100) == b""
            wait_until(lambda: server._httpd._open == 0, "the idle connections to be closed")
        finally:
            for connection in idle:
                connection.close()
        assert call_server(server.url, "GET", "/api/v1/auth/me")[0] == 401  # and it serves again


def test_what_one_sender_s_reports_hold_is_bounded(remote_server, monkeypatch):
    monkeypatch.setattr(state_module, "MAX_REPORT_BYTES_PER_SENDER", 3000)
    headers = session(remote_server.url)
    for number in range(10):
        assert call_server(remote_server.url, "POST", "/api/v3/bug-reports", {"subject": f"r{number}", "description": "x" * 990}, headers)[0] == 201
    kept = [report.subject for report in remote_server.bug_reports]
    assert kept == ["r7", "r8", "r9"]
    assert call_server(remote_server.url, "POST", "/api/v3/bug-reports", {"subject": "big", "description": "x" * 5000}, headers)[0] == 201
    assert [report.subject for report in remote_server.bug_reports] == ["big"]  # the newest always stays


def test_an_unknown_user_costs_the_same_hashing_as_a_wrong_password(remote_server, monkeypatch):
    hashed = []
    original = state_module._password_hash
    monkeypatch.setattr(state_module, "_password_hash", lambda *args: hashed.append(1) or original(*args))
    for username in ("nobody", DEFAULT_DEMO_USER.username):
        hashed.clear()
        assert call_server(remote_server.url, "POST", "/api/v1/auth/login", {"username": username, "password": "wrong"})[0] == 401
        assert hashed == [1], username


def test_repeated_failed_logins_from_one_address_must_wait(remote_server):
    for _ in range(state_module.LOGIN_FAILURES_ALLOWED):
        assert call_server(remote_server.url, "POST", "/api/v1/auth/login", {"username": "demo", "password": "guess"})[0] == 401
    good = {"username": DEFAULT_DEMO_USER.username, "password": DEFAULT_DEMO_USER.password}
    status, answer = call_server(remote_server.url, "POST", "/api/v1/auth/login", good)
    assert status == 429 and answer == {"detail": "Too many failed logins; try again later."}


def test_sessions_and_api_tokens_expire(remote_server):
    headers = session(remote_server.url)
    status, created = call_server(remote_server.url, "POST", "/api/v1/tokens", {"name": "t"}, headers)
    assert status == 201
    check = {"X-API-Key": created["api_token"]}
    assert call_server(remote_server.url, "POST", "/api/v1/tokens/check", headers=check)[0] == 200

    remote_server.state.session_lifetime = timedelta(0)
    assert call_server(remote_server.url, "GET", "/api/v1/auth/me", headers=session(remote_server.url))[0] == 401
    record = remote_server.state._tokens[created["uid"]]
    remote_server.state._tokens[created["uid"]] = type(record)(**{**record.__dict__, "expires_at": record.created_at})
    assert call_server(remote_server.url, "POST", "/api/v1/tokens/check", headers=check)[0] == 401


def test_a_source_configuration_s_secrets_are_masked_in_the_report(remote_server):
    from velkor_api.python_api.sync import pelorins
    from velkor_client.remote.endpoints.auth import login
    from velkor_vantel.crud.pelorins import crud_pelorins
    from velkor_vantel.crud.sync_sources import crud_sync_sources

    config = {"bucket": "lab-data", "access_key_id": "AKIA0EXAMPLE", "secret_access_key": "wJalr/K7MDENG+bPxRfiCY", "auth": {"password": "hunter2"}}
    source = in_store(crud_sync_sources.create_sync_source, name="S3", connector="local_folder", config_data=config)
    item = in_store(crud_pelorins.create_sync_item, sync_source_id=source.id, data_identifier="a.txt")
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)

    text = asyncio.run(pelorins.get_sync_item_error_report(item.id, "why"))
    asyncio.run(pelorins.report_sync_item(item.id, "why"))
    [received] = remote_server.bug_reports
    for shown in (text, received.description):
        assert "'bucket': 'lab-data'" in shown
        assert "'access_key_id': '********'" in shown and "'secret_access_key': '********'" in shown
        assert "'auth': {'password': '********'}" in shown
        for secret in ("AKIA0EXAMPLE", "wJalr/K7MDENG+bPxRfiCY", "hunter2"):
            assert secret not in shown


def test_request_lines_are_logged_without_what_they_carry(remote_server, caplog):
    caplog.set_level(logging.DEBUG, logger="velkor_server")
    headers = session(remote_server.url)
    call_server(remote_server.url, "GET", "/api/v3/bug-reports?token=leak", headers=headers)
    logged = "\n".join(record.getMessage() for record in caplog.records)
    assert "GET /api/v3/bug-reports -> 200" in logged
    assert "leak" not in logged and headers["Authorization"][7:] not in logged and DEFAULT_DEMO_USER.password not in logged
