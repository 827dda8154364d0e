"""The dashboard in a real browser (Playwright driving Debian's chromium) against the
running sync API service over the real stand-ins.

With VELKOR_SCREENSHOTS set to a folder, the tests also leave screenshots of the main pages there.
"""

from __future__ import annotations

import asyncio
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from shared import export_package_roots, seed_store, wait_until

CHROMIUM = shutil.which("chromium")
pytestmark = [
    pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium is not installed ('./dev test' installs it)"),
    # The sanitizer run preloads ASan into every process it starts; the browser is not ours to check.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="not under the sanitizer run"),
]

WIDE = {"width": 1280, "height": 900}
NARROW = {"width": 360, "height": 780}
TIMEOUT_MS = 30_000


def screenshot(page, name: str, hide=()) -> None:
    """`hide`: locators of secrets, painted over."""
    folder = os.environ.get("VELKOR_SCREENSHOTS")
    if folder:
        page.screenshot(path=str(Path(folder) / f"{name}.png"), full_page=True, mask=list(hide))


@pytest.fixture(scope="module")
def browser():
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        # Root has no user namespaces for chromium's sandbox here.
        launched = playwright.chromium.launch(
            executable_path=CHROMIUM, args=["--no-sandbox"] if os.geteuid() == 0 else []
        )
        try:
            yield launched
        finally:
            launched.close()


@pytest.fixture
def service(velkor_home, monkeypatch, remote_server):
    """Both services installed, the sync API running, the store seeded and the demo user logged
    in: the dashboard's address with its token."""
    from velkor_client.remote.endpoints.auth import login
    from velkor_server import DEFAULT_DEMO_USER
    from velkor_service_manager.programs.sync_api import read_port_file
    from velkor_service_manager.services import sync_api, vantel

    from velkor_api.app.access import read_access_token

    export_package_roots(monkeypatch)
    monkeypatch.setenv("VELKOR_VANTEL_INTERVAL", "0.2")
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    # Playwright's synchronous API keeps an event loop running on this thread: seed from another.
    with ThreadPoolExecutor(1) as worker:
        store = worker.submit(asyncio.run, seed_store()).result()
    services = [vantel.get_service(), sync_api.get_service()]
    for handle in services:
        handle.install()
    services[1].start()
    try:
        port = wait_until(read_port_file, "the sync API's port file")
        yield {"base": f"http://127.0.0.1:{port}", "token": read_access_token(), "store": store}
    finally:
        for handle in services:
            handle.stop()


@pytest.fixture
def page(browser, service):
    """A tab signed in to the dashboard (the token traded for the cookie), wide screen."""
    from playwright.sync_api import expect

    expect.set_options(timeout=TIMEOUT_MS)
    context = browser.new_context(viewport=WIDE, base_url=service["base"])
    context.grant_permissions(["clipboard-read", "clipboard-write"], origin=service["base"])
    tab = context.new_page()
    tab.set_default_timeout(TIMEOUT_MS)
    tab.goto(f"/?access_token={service['token']}")
    assert tab.url == service["base"] + "/"
    try:
        yield tab
    finally:
        context.close()


def test_start_and_stop_the_agent_and_watch_its_status(page):
    from playwright.sync_api import expect

    agent = page.locator('[data-field="vantel_service"]')
    expect(agent).to_have_text("not_running")
    screenshot(page, "dashboard-status")
    page.get_by_role("button", name="Start").focus()
    page.keyboard.press("Enter")  # keyboard alone
    expect(page.locator("#notice")).to_have_text("Sync agent started.")
    expect(agent).to_have_text("running")
    # The page polls the status: the agent's passes show up without a reload.
    expect(page.locator('[data-field="sync_iteration_count"]')).not_to_have_text("0")
    page.get_by_role("button", name="Stop").click()
    expect(agent).to_have_text("not_running")
    expect(page.locator('[data-field="vantel_status"]')).to_have_text("unavailable")
    page.get_by_role("button", name="Stop").click()
    expect(page.locator("#notice")).to_have_text("Sync agent is not running, cannot stop")


def test_acknowledge_errors(page, service):
    from playwright.sync_api import expect

    first = service["store"].error_ids[0]
    page.get_by_role("button", name=f"Acknowledge error {first}").click()
    expect(page.get_by_role("button", name=f"Acknowledge error {first}")).to_have_count(0)
    page.get_by_label("Unread only").check()
    page.get_by_role("button", name="Apply").click()
    expect(page.get_by_role("button", name=re.compile(r"^Acknowledge error"))).to_have_count(2)
    page.get_by_role("button", name="Acknowledge all").click()
    expect(page.get_by_text("No errors left unread.")).to_be_visible()


def test_filter_reset_and_report_an_item(page, service):
    from playwright.sync_api import expect

    store = service["store"]
    page.get_by_role("link", name="Items").click()
    page.get_by_label("Sync source ID").fill(str(store.source_id))
    page.get_by_label("Synchronized").select_option("no")
    page.get_by_label("Sort by").select_option("id")
    page.get_by_role("button", name="Show items").click()
    rows = page.locator("tbody tr")
    expect(rows).to_have_count(2)
    expect(rows.nth(1)).to_contain_text("c.txt")
    screenshot(page, "dashboard-items")
    expect(rows.nth(1).locator("td").nth(5)).to_have_text("2")  # attempts
    page.get_by_role("button", name=f"Reset item {store.item_ids['c.txt']}").click()
    expect(page.locator("tbody tr").nth(1).locator("td").nth(5)).to_have_text("0")

    page.get_by_role("link", name="c.txt").click()
    expect(page.get_by_role("heading", name=f"Sync item {store.item_ids['c.txt']}")).to_be_visible()
    page.get_by_label("What went wrong?").fill("It never arrives.")
    page.get_by_role("button", name="Show report").click()
    report = page.get_by_label("Report text")
    expect(report).to_contain_text("It never arrives.")
    screenshot(page, "dashboard-item")
    page.get_by_role("button", name="Copy report").click()
    expect(page.locator("#notice")).to_have_text("Copied.")
    assert page.evaluate("navigator.clipboard.readText()") == report.inner_text()
    page.get_by_role("button", name="Send to the server").click()
    expect(page.locator("#notice")).to_have_text("Report sent to the server.")


def test_create_check_and_delete_a_token(page, remote_server):
    from playwright.sync_api import expect

    page.get_by_role("link", name="Tokens").click()
    page.get_by_label("Name (optional)").fill("browser token")
    page.get_by_role("button", name="Create token").click()
    value = page.get_by_label("Token", exact=True)
    expect(value).to_have_value(re.compile(r".{20,}"))
    assert [token.name for token in remote_server.state.tokens] == ["browser token"]
    expect(page.get_by_role("button", name="Check token browser token")).to_be_visible()  # the list is renewed
    screenshot(page, "dashboard-tokens", hide=[value])
    page.get_by_role("button", name="Copy token").click()
    assert page.evaluate("navigator.clipboard.readText()") == value.input_value()

    page.get_by_role("button", name="Check token browser token").click()
    expect(page.locator("[data-check-result]")).to_have_text("valid")
    page.once("dialog", lambda dialog: dialog.accept())
    page.get_by_role("button", name="Delete token browser token").click()
    expect(page.get_by_text("No API tokens stored locally.")).to_be_visible()


def test_read_a_log_with_automatic_refresh(page):
    from playwright.sync_api import expect

    page.get_by_role("link", name="Logs").click()
    page.get_by_label("Service").select_option("api")
    page.get_by_label("Records", exact=True).fill("5")
    page.get_by_role("button", name="Show").click()
    records = page.locator("#log-records li")
    expect(records).to_have_count(5)
    screenshot(page, "dashboard-logs")
    page.get_by_label("Refresh every 5 seconds").check()
    # The refresh itself is logged by the API: the newest record soon names it.
    expect(records.last).to_contain_text('"GET /api/v1/logs/api HTTP/1.1" 200')


def test_every_page_fits_a_narrow_screen(browser, service):
    context = browser.new_context(viewport=NARROW, base_url=service["base"])
    try:
        tab = context.new_page()
        tab.goto(f"/?access_token={service['token']}")
        for path in ["/", f"/items?source_id={service['store'].source_id}", "/tokens", "/logs?service=api"]:
            tab.goto(path)
            assert tab.evaluate("document.documentElement.scrollWidth") <= NARROW["width"], path
        tab.goto("/")
        screenshot(tab, "dashboard-narrow")
    finally:
        context.close()


def test_the_api_docs_page_renders_from_local_files(page):
    from playwright.sync_api import expect

    page.get_by_role("link", name="API").click()
    expect(page.get_by_role("heading", name=re.compile("Velkor sync API"))).to_be_visible()
    expect(page.get_by_text("/api/v1/sync/sources/{source_id}/items")).to_be_visible()
    screenshot(page, "api-docs")
