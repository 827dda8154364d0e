"""Who may use the sync API: token, Host, cookie exchange, CSRF, no CORS."""

from __future__ import annotations

import pytest

from velkor_api.app.access import ACCESS_COOKIE, CSRF_HEADER

DASHBOARD_PAGES = ["/", "/items", "/tokens", "/logs"]


@pytest.mark.parametrize(
    "path", ["/api/v1/sync/status", "/api/v1/tokens", "/api/v1/logs/api", "/openapi.json", "/docs", *DASHBOARD_PAGES]
)
@pytest.mark.parametrize("authorization", [None, "Bearer wrong-token", "Basic dXNlcjpwYXNz"])
def test_refused_without_the_token(anonymous, path, authorization):
    headers = {"Authorization": authorization} if authorization else {}
    response = anonymous.get(path, headers=headers)
    assert response.status_code == 401
    assert response.headers["www-authenticate"] == "Bearer"
    assert response.json()["detail"].startswith("Send the sync API's access token")


def test_health_needs_no_token(anonymous):
    assert anonymous.get("/health").json() == {"status": "ok"}


@pytest.mark.parametrize("host", ["localhost:8765", "127.0.0.1:8766", "evil.example", "127.0.0.1"])
@pytest.mark.parametrize("path", ["/api/v1/sync/status", "/health"])
def test_wrong_host_is_refused_even_with_the_token(api, host, path):
    response = api.get(path, headers={"Host": host})
    assert response.status_code == 400
    assert response.json()["detail"] == "This service answers only at http://127.0.0.1:8765/; use that address."


def test_the_dashboard_trades_the_query_token_for_a_cookie(anonymous, access):
    response = anonymous.get(f"/items?source_id=1&access_token={access.token}", follow_redirects=False)
    assert response.status_code == 303
    assert response.headers["location"] == "/items?source_id=1"  # the secret leaves the address
    cookie = response.headers["set-cookie"]
    assert cookie.startswith(f"{ACCESS_COOKIE}={access.token};")
    assert "HttpOnly" in cookie and "SameSite=strict" in cookie and "Path=/" in cookie

    page = anonymous.get("/items?source_id=1")  # the client now sends the cookie
    assert page.status_code == 200
    assert page.headers["content-type"].startswith("text/html")
    assert access.token not in page.text
    assert f'<meta name="csrf-token" content="{access.csrf_token}">' in page.text
    assert "default-src 'self'" in page.headers["content-security-policy"]


def test_a_wrong_query_token_sets_no_cookie(anonymous):
    response = anonymous.get("/?access_token=guess", follow_redirects=False)
    assert response.status_code == 401
    assert "set-cookie" not in response.headers


@pytest.fixture
def with_cookie(anonymous, access):
    anonymous.cookies.set(ACCESS_COOKIE, access.token)
    return anonymous


# What a page of another site can make a browser send to the service with its cookie, and the answer.
CROSS_SITE = [
    pytest.param(
        {"Content-Type": "application/x-www-form-urlencoded", "Origin": "http://evil.example"},
        "viewed=true",
        403,
        id="form post from another origin",
    ),
    pytest.param({"Content-Type": "application/x-www-form-urlencoded"}, "viewed=true", 415, id="form post, no origin"),
    pytest.param({"Content-Type": "text/plain"}, '{"viewed": true}', 415, id="text/plain post"),
    pytest.param({"Content-Type": "application/json"}, '{"viewed": true}', 403, id="JSON without the CSRF header"),
    pytest.param({}, None, 403, id="no body, no CSRF header"),
]


@pytest.mark.parametrize(("headers", "body", "status"), CROSS_SITE)
def test_changes_with_the_cookie_need_json_and_the_csrf_header(with_cookie, store, headers, body, status):
    response = with_cookie.patch(f"/api/v1/sync/errors/{store.error_ids[0]}", headers=headers, content=body)
    assert response.status_code == status
    assert with_cookie.get("/api/v1/sync/errors", params={"viewed": True}).json() == []  # nothing changed


def test_changes_with_the_cookie_and_the_csrf_header_go_through(with_cookie, access, store):
    response = with_cookie.patch(
        f"/api/v1/sync/errors/{store.error_ids[0]}", json={"viewed": True}, headers={CSRF_HEADER: access.csrf_token}
    )
    assert response.status_code == 200
    assert response.json()["viewed"] is True
    refused = with_cookie.post("/api/v1/sync/errors/viewed", headers={CSRF_HEADER: "0" * 64})
    assert refused.status_code == 403


def test_the_bearer_header_needs_no_csrf_header_but_the_same_origin(api, store):
    assert api.post("/api/v1/sync/errors/viewed").json() == {"marked_viewed": 3}
    cross = api.post("/api/v1/sync/errors/viewed", headers={"Origin": "http://evil.example"})
    assert cross.status_code == 403


def test_no_cors(api):
    preflight = api.options(
        "/api/v1/sync/start",
        headers={"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"},
    )
    assert preflight.status_code in (401, 405)
    answered = api.get("/api/v1/sync/status", headers={"Origin": "http://evil.example"})
    for response in (preflight, answered):
        assert not [name for name in response.headers if name.lower().startswith("access-control-")]


def test_every_answer_forbids_framing_and_sniffing(anonymous, api):
    for response in (anonymous.get("/health"), anonymous.get("/"), api.get("/api/v1/sync/status")):
        assert response.headers["x-frame-options"] == "DENY"
        assert response.headers["x-content-type-options"] == "nosniff"
        assert response.headers["referrer-policy"] == "no-referrer"


def test_access_token_file_is_private_and_random(velkor_home):
    import os
    import stat

    from velkor_api.app.access import new_access_token, read_access_token, write_access_token

    previous = os.umask(0)
    try:
        first = new_access_token()
        path = write_access_token(first)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert read_access_token() == first
    assert len(first) >= 40 and first != new_access_token()
