"""Finding 6: a log or backup that is not a regular file (a FIFO, a device) is refused before
it is opened, instead of hanging the reader or reading without end."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from velkor_api.python_api.admin import logs
from velkor_client.settings.folders import get_log_dir

RECORD = "2026-01-02 03:04:05,678 INFO velkor_vantel.agent: Sync agent started\n"

# Run in a process of its own: were the refusal missing, it would hang or eat the memory.
READ_TAIL = """
from velkor_api.python_api.admin import logs
try:
    logs.get_recent_log_lines(logs.LogService.vantel, 5)
except logs.LogFileNotFoundError as error:
    print(error)
"""


def make_special(path, kind):
    path.unlink(missing_ok=True)
    if kind == "a FIFO":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")


@pytest.mark.parametrize("which", ["vantel.log", "vantel.log.1"])
@pytest.mark.parametrize("kind", ["a FIFO", "a link to /dev/zero"])
def test_a_log_that_is_not_a_regular_file_is_refused_at_once(velkor_home, which, kind):
    log_dir = get_log_dir()
    (log_dir / "vantel.log").write_text(RECORD)
    make_special(log_dir / which, kind)

    completed = subprocess.run(
        [sys.executable, "-c", READ_TAIL], capture_output=True, text=True, env=dict(os.environ), timeout=60
    )
    assert completed.stderr == ""
    assert completed.stdout == (
        f"The log file '{log_dir / which}' is not a regular file (a FIFO, a device or a socket), "
        "so it is not read; remove it and let the service write its log again.\n"
    )


@pytest.mark.parametrize("which", ["vantel.log", "vantel.log.1"])
def test_links_to_regular_files_keep_working(velkor_home, tmp_path, which):
    log_dir = get_log_dir()
    (log_dir / "vantel.log").write_text(RECORD)
    real = tmp_path / "elsewhere.log"
    real.write_text(RECORD.replace("started", "linked"))
    (log_dir / which).unlink(missing_ok=True)
    (log_dir / which).symlink_to(real)

    records = logs.get_recent_log_lines(logs.LogService.vantel, -1)
    assert records[-1 if which == "vantel.log" else 0] == RECORD.replace("started", "linked").rstrip("\n")


class DuckPath:
    """A path object that is not a file-system path: it offers parent, name, exists, open and
    "/", and notes every attribute asked of it."""

    def __init__(self, real, asked):
        object.__setattr__(self, "_real", real)
        object.__setattr__(self, "_asked", asked)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_asked").append(name)
        return object.__getattribute__(self, name)

    @property
    def parent(self):
        return DuckPath(self._real.parent, self._asked)

    @property
    def name(self):
        return self._real.name

    def exists(self):
        return self._real.exists()

    def open(self, *args, **kwargs):
        return self._real.open(*args, **kwargs)

    def __truediv__(self, other):
        return DuckPath(self._real / other, self._asked)


@pytest.mark.parametrize("backup", [True, False], ids=["with backup", "without backup"])
def test_a_duck_typed_path_is_asked_only_what_it_was_asked_before(velkor_home, backup):
    log_dir = get_log_dir()
    (log_dir / "vantel.log").write_text(RECORD)
    if backup:
        (log_dir / "vantel.log.1").write_text(RECORD)
    asked = []

    lines = list(logs._iter_rotated_and_current(DuckPath(log_dir / "vantel.log", asked)))

    assert lines == [RECORD] * (2 if backup else 1)
    # current.parent, current.name, (parent / name).exists, then open of each file, the internal
    # _real and _asked reads of the properties aside.
    expected = ["parent", "name", "exists"] + ["open"] * (2 if backup else 1)
    assert [name for name in asked if not name.startswith("_")] == expected
