"""Log files that are not what the reader expects: a directory in place of a file, bytes
that are not text. The tail either reads them or raises the host's error for the file,
never changing them."""

from __future__ import annotations

import pytest

from velkor_api.python_api.admin import logs

RECORD = b"2026-01-01 00:00:00,000 INFO the only record\n"


@pytest.mark.parametrize("n", [1, 5, -1])
@pytest.mark.parametrize("odd_file", ["api.log", "api.log.1"])
def test_a_directory_in_place_of_a_log_file_is_the_hosts_error(log_dir, odd_file, n):
    if odd_file != "api.log":
        (log_dir / "api.log").write_bytes(RECORD)
    (log_dir / odd_file).mkdir()

    with pytest.raises(IsADirectoryError):
        logs.get_recent_log_lines(logs.LogService.api, n)
    # Zero records need no reading, so nothing is in the way.
    assert logs.get_recent_log_lines(logs.LogService.api, 0) == []
    assert (log_dir / odd_file).is_dir()


@pytest.mark.parametrize(
    "content, records",
    [
        (b"\x00\xff\xfe" * 3 + b"\n" + RECORD, ["\x00\ufffd\ufffd" * 3, RECORD.decode().rstrip("\n")]),
        (RECORD + b"\r\r\r", [RECORD.decode().rstrip("\n") + "\n\n\n"]),
        (b"\xe2\x82" + RECORD, ["\ufffd" + RECORD.decode().rstrip("\n")]),
        (b"y" * 3_000_000, ["y" * 3_000_000]),
    ],
    ids=["NUL and invalid bytes", "lone carriage returns", "cut UTF-8 sequence", "one 3 MB line"],
)
def test_bytes_that_are_not_clean_text_are_read_without_error(log_dir, content, records):
    path = log_dir / "api.log"
    path.write_bytes(content)

    assert logs.get_recent_log_lines(logs.LogService.api, -1) == records
    assert logs.get_recent_log_lines(logs.LogService.api, 1) == records[-1:]
    assert path.read_bytes() == content


@pytest.fixture
def log_dir():
    from velkor_client.settings.folders import get_log_dir

    return get_log_dir()
