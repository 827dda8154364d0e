"""The dashboard's pages as the server renders them (the browser tests drive them)."""

from __future__ import annotations

import html
import re

import pytest

from velkor_api.app.access import ACCESS_COOKIE


@pytest.fixture
def browser_like(anonymous, access):
    anonymous.cookies.set(ACCESS_COOKIE, access.token)
    return anonymous


def test_overview_pages_the_error_log(browser_like, store):
    page = browser_like.get("/", params={"limit": 2})
    assert page.status_code == 200
    assert "Sync agent service" in page.text and "not_installed" in page.text
    assert page.text.count("Acknowledge error") == 2 and "failure 3" in page.text and "failure 1" not in page.text
    assert 'href="?skip=2&limit=2">Older</a>' in page.text and "Newer" not in page.text
    older = browser_like.get("/", params={"limit": 2, "skip": 2}).text
    assert "failure 1" in older and "Newer" in older and "Older" not in older


def test_items_page_filters_and_links(browser_like, store):
    page = browser_like.get("/items", params={"source_id": store.source_id, "synchronized": "false", "order_by": "id"})
    assert page.status_code == 200
    assert [name for name in ("a.txt", "b.txt", "c.txt", "report.md") if f">{name}</a>" in page.text] == ["b.txt", "c.txt"]
    assert f'href="/items/{store.item_ids["c.txt"]}"' in page.text
    missing = browser_like.get("/items", params={"source_id": 99})
    assert "Sync source 99 not found. Pick the ID of an existing sync source." in missing.text


def test_items_page_links_to_the_pages_around_it_keeping_the_filters(browser_like, store):
    # Queue order of the items matching ".txt": b.txt, a.txt, c.txt.
    page = browser_like.get("/items", params={"source_id": store.source_id, "query": ".txt", "limit": 1, "offset": 1})
    assert ">a.txt</a>" in page.text
    links = {label: html.unescape(href) for href, label in re.findall(r'<a href="([^"]*)">(Previous|Next)</a>', page.text)}
    assert set(links) == {"Previous", "Next"}
    for label, shown in (("Previous", "b.txt"), ("Next", "c.txt")):
        text = browser_like.get(links[label]).text
        assert [name for name in ("a.txt", "b.txt", "c.txt", "report.md") if f">{name}</a>" in text] == [shown]


def test_item_page_shows_its_record(browser_like, store):
    page = browser_like.get(f"/items/{store.item_ids['c.txt']}")
    assert "File not found: /nowhere/c.txt" in page.text and "Report on this item" in page.text
    missing = browser_like.get("/items/999")
    assert missing.status_code == 404 and "Sync item 999 not found." in missing.text


def test_tokens_and_logs_pages(browser_like, velkor_home):
    assert "Tokens stored on this computer" in browser_like.get("/tokens").text
    page = browser_like.get("/logs", params={"service": "api"})
    assert page.status_code == 200  # no log file yet: the page says so
    assert f"No log file found for service &#39;api&#39; at {velkor_home}/logs/api.log" in page.text
