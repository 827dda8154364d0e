"""get_recent_log_lines: the last records across one rotation, its argument rule, its errors
and their order, and what rebinding a module attribute changes."""

import collections
import errno
import os
import pathlib
import pickle
import re
import shutil
import tempfile
import threading
import tracemalloc
from fractions import Fraction

import pytest

from logs_support import READ_BLOCK_VARIABLE, outcome, reference_records, use_general_path, write_log

TS = "2024-05-06 07:08:09,{:03d} "


def ts(i, text="event"):
    return TS.format(i) + text


def text_log(*lines, end="\n"):
    return (end.join(lines) + (end if lines else "")).encode()


TRACE = [f"  trace line {i}" for i in range(40)]


@pytest.mark.parametrize(
    ("backup", "current", "n", "expected"),
    [
        pytest.param(None, text_log(ts(1), ts(2)), 0, [], id="n=0"),
        pytest.param(
            text_log(ts(1), ts(2)), text_log(ts(3)), -1, [ts(1), ts(2), ts(3)], id="negative n: all"
        ),
        pytest.param(
            text_log(ts(1)), text_log(ts(2), ts(3)), 2, [ts(2), ts(3)], id="last n of current"
        ),
        pytest.param(
            text_log(ts(1), ts(2)), text_log(ts(3)), 2, [ts(2), ts(3)], id="last n across the seam"
        ),
        pytest.param(None, text_log(ts(1), ts(2)), 10, [ts(1), ts(2)], id="n beyond the count"),
        pytest.param(b"", b"", 3, [], id="both empty"),
        pytest.param(None, b"", -1, [], id="empty current, no backup"),
        pytest.param(b"", text_log("orphan", ts(1)), 5, ["orphan", ts(1)], id="empty backup"),
        pytest.param(
            None,
            text_log(ts(0), ts(1, "Traceback"), *TRACE),
            1,
            ["\n".join([ts(1, "Traceback"), *TRACE])],
            id="stack trace returned whole",
        ),
        pytest.param(
            text_log("before", "the first", ts(1)),
            text_log(ts(2)),
            -1,
            ["before\nthe first", ts(1), ts(2)],
            id="orphan lines of the backup",
        ),
        pytest.param(
            text_log(ts(1), ts(2)),
            text_log("continued", "", ts(3)),
            2,
            [ts(2) + "\ncontinued\n", ts(3)],
            id="continuation across the seam",
        ),
        pytest.param(
            (ts(1) + "\r").encode(),
            b"\nafter\r\n",
            1,
            [ts(1) + "\n\nafter"],
            id="CR ending the backup, LF starting the current file",
        ),
        pytest.param(
            None,
            text_log("", ts(1), "", ts(2)),
            -1,
            ["", ts(1) + "\n", ts(2)],
            id="empty orphan record and a record ending in an empty line",
        ),
        pytest.param(
            None,
            text_log(ts(1), TS.format(2).rstrip(), " " + ts(3)),
            1,
            [ts(1) + "\n" + TS.format(2).rstrip() + "\n " + ts(3)],
            id="no space after the milliseconds or indented: continuation",
        ),
        pytest.param(
            None,
            (ts(1, "caf\xe9") + "\r\n" + ts(2) + "\r").encode("latin-1"),
            -1,
            [ts(1, "caf\ufffd"), ts(2)],
            id="invalid UTF-8 and CR endings",
        ),
    ],
)
def test_records(logs, log_dir, read_path, backup, current, n, expected):
    write_log(log_dir, current, backup)
    assert logs.get_recent_log_lines(logs.LogService.api, n) == expected


def test_each_service_reads_its_own_file(logs, log_dir, read_path):
    write_log(log_dir, text_log(ts(1, "api")), name="api.log")
    write_log(log_dir, text_log(ts(2, "vantel")), text_log(ts(1, "old")), name="vantel.log")
    assert logs.get_recent_log_lines(logs.LogService.api, -1) == [ts(1, "api")]
    assert logs.get_recent_log_lines(logs.LogService.vantel, -1) == [ts(1, "old"), ts(2, "vantel")]
    assert logs.get_recent_log_lines("vantel", 1) == [ts(2, "vantel")]  # a member equals its value


# Lines whose start only the pattern can judge, CRs and LFs everywhere, invalid and cut UTF-8:
# read at every small block size, so that each of them falls across a block boundary.
TRICKY_BACKUP = (
    b"orphan \xe2\x82\r\n"
    + "٢٠٢٤-٠٥-٠٦ ٠٧:٠٨:٠٩,٠١٠ arabic-indic digits\r".encode()
    + "2024\u201305-06 07:08:09,010 en dash: continuation\n".encode()
    + b"2024-05-06 07:08:09,01\xff replacement is no digit\r\r\n"
    + "𝟐𝟎𝟐𝟒-𝟎𝟓-𝟎𝟔 𝟎𝟕:𝟎𝟖:𝟎𝟗,𝟎𝟏𝟎 four-byte digits \xe9\n".encode()
    + b"last backup line \xf0\x9f\x98\r"
)
TRICKY_CURRENT = (
    b"\ncontinues the backup\r\n\r\n"
    + ts(1, "x").encode()
    + b"\r"
    + "2024-05-06 07:08:0٩,010 one non-ASCII digit\r\n".encode()
    + b"\xc3"
)


@pytest.mark.parametrize("block_size", [1, 2, 3, 4, 5, 7, 11, 64 * 1024])
@pytest.mark.parametrize("n", [-1, 1, 2, 3, 4, 5, 6, 50])
def test_block_boundaries(logs, log_dir, monkeypatch, read_path, block_size, n):
    monkeypatch.setenv(READ_BLOCK_VARIABLE, str(block_size))
    path = write_log(log_dir, TRICKY_CURRENT, TRICKY_BACKUP)
    expected = reference_records(path)
    assert len(expected) == 5
    assert logs.get_recent_log_lines(logs.LogService.api, n) == (expected[-n:] if n > 0 else expected)


# --- the argument rule for n ---


@pytest.fixture
def get_log_dir_calls(logs, monkeypatch, log_dir):
    calls = []

    def get_log_dir():
        calls.append(())
        return log_dir

    monkeypatch.setattr(logs, "get_log_dir", get_log_dir)
    return calls


@pytest.mark.parametrize(
    ("n", "same_as"), [(2.9, 2), (True, 1), (False, 0), (Fraction(7, 2), 3), (-1.5, -1)]
)
def test_numbers_are_converted_with_int(logs, log_dir, read_path, n, same_as):
    write_log(log_dir, text_log(ts(1), ts(2), ts(3)))
    assert logs.get_recent_log_lines(logs.LogService.api, n) == logs.get_recent_log_lines(
        logs.LogService.api, same_as
    )


@pytest.mark.parametrize(("n", "type_name"), [("2", "str"), (None, "NoneType"), ([1], "list")])
def test_other_objects_are_refused_before_anything_else(logs, get_log_dir_calls, n, type_name):
    # No log file exists: the argument check comes first.
    with pytest.raises(TypeError) as raised:
        logs.get_recent_log_lines(logs.LogService.api, n)
    assert str(raised.value) == f"Argument 'n' has incorrect type (expected int, got {type_name})"
    assert get_log_dir_calls == []


@pytest.mark.parametrize(("n", "error"), [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_conversion_errors_propagate(logs, get_log_dir_calls, n, error):
    with pytest.raises(error):
        logs.get_recent_log_lines(logs.LogService.api, n)
    assert get_log_dir_calls == []


def test_n_too_large_for_a_deque_fails_as_the_deque_does(logs, log_dir, read_path):
    write_log(log_dir, text_log(ts(1), ts(2)))
    with pytest.raises(OverflowError):
        logs.get_recent_log_lines(logs.LogService.api, 2**70)
    assert logs.get_recent_log_lines(logs.LogService.api, -(2**70)) == [ts(1), ts(2)]


# --- errors and their order ---


def test_missing_file_message_for_the_sync_agent(logs, log_dir, read_path):
    with pytest.raises(logs.LogFileNotFoundError) as raised:
        logs.get_recent_log_lines(logs.LogService.vantel, 5)
    message = f"No log file found for service 'vantel' at {log_dir / 'vantel.log'}"
    assert raised.value.args == (message,)
    assert str(raised.value) == message


@pytest.mark.parametrize("n", [0, 1, -1])
def test_missing_current_file_fails_whatever_n_and_whatever_the_backup(logs, log_dir, n):
    write_log(log_dir, None, text_log(ts(1)))
    with pytest.raises(logs.LogFileNotFoundError):
        logs.get_recent_log_lines(logs.LogService.api, n)


def test_get_log_dir_is_called_before_the_table_lookup(logs, get_log_dir_calls):
    with pytest.raises(KeyError):
        logs.get_recent_log_lines("no-such-service", 1)
    assert get_log_dir_calls == [()]


def test_errors_of_get_log_dir_propagate_unchanged(logs, monkeypatch):
    error = PermissionError("no home")

    def get_log_dir():
        raise error

    monkeypatch.setattr(logs, "get_log_dir", get_log_dir)
    with pytest.raises(PermissionError) as raised:
        logs.get_recent_log_lines(logs.LogService.api, 1)
    assert raised.value is error


def test_zero_returns_before_any_file_is_opened(logs, log_dir, read_path):
    # A directory passes the existence test but cannot be opened as a file.
    (log_dir / "api.log").mkdir()
    assert logs.get_recent_log_lines(logs.LogService.api, 0) == []
    with pytest.raises(IsADirectoryError):
        logs.get_recent_log_lines(logs.LogService.api, 1)


class RecordingPath(type(pathlib.Path())):
    opened = []

    def open(self, *args, **kwargs):
        RecordingPath.opened.append(self.name)
        return super().open(*args, **kwargs)


def test_the_bound_path_class_opens_the_files(logs, log_dir, monkeypatch):
    monkeypatch.setattr(logs, "Path", RecordingPath)
    monkeypatch.setattr(RecordingPath, "opened", [])
    write_log(log_dir, text_log(ts(2)), text_log(ts(1)))
    assert logs.get_recent_log_lines(logs.LogService.api, 0) == []
    assert RecordingPath.opened == []
    assert logs.get_recent_log_lines(logs.LogService.api, 1) == [ts(2)]
    assert RecordingPath.opened == ["api.log.1", "api.log"]


@pytest.mark.parametrize("n", [1, -1])
def test_a_directory_as_backup_fails_when_opened(logs, log_dir, read_path, n):
    write_log(log_dir, text_log(ts(1)))
    (log_dir / "api.log.1").mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        logs.get_recent_log_lines(logs.LogService.api, n)
    assert raised.value.filename == str(log_dir / "api.log.1")


def test_an_error_testing_the_backup_is_the_same_on_both_paths(logs, log_dir, monkeypatch):
    # The backup's name is one character too long for the file system, its current file's not.
    name = "a" * 254
    monkeypatch.setattr(logs, "_LOG_FILE_NAMES", {logs.LogService.api: name})
    write_log(log_dir, text_log(ts(1)), name=name[:-2])  # the helper cannot name the backup
    (log_dir / name).write_text(ts(1) + "\n")
    native = outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, 1))
    with monkeypatch.context() as patch:
        use_general_path(patch)
        general = outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, 1))
    assert native == general
    assert native[:2] == ("error", OSError) and native[2][0] == errno.ENAMETOOLONG


def unprivileged_outcome(call):
    """outcome(call) in a forked child that gives up root first (root reads files whatever their
    mode); run directly when the tests do not run as root."""
    if os.geteuid() != 0:
        return outcome(call)
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            result = outcome(call)
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(result, pipe)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    os.waitpid(child, 0)
    return pickle.loads(data)


@pytest.fixture
def world_readable_log_dir(logs, monkeypatch):
    """A log folder outside the tests' private temporary folder, which only root can enter."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velkor-logs-"))
    folder.chmod(0o755)
    monkeypatch.setattr(logs, "get_log_dir", lambda: folder)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.parametrize("n", [1, -1])
def test_an_unreadable_backup_fails_even_when_not_needed(logs, world_readable_log_dir, read_path, n):
    write_log(world_readable_log_dir, text_log(ts(1), ts(2)), text_log(ts(0)))
    backup = world_readable_log_dir / "api.log.1"
    backup.chmod(0)
    result = unprivileged_outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, n))
    assert result == ("error", PermissionError, (errno.EACCES, "Permission denied"), str(backup))


def test_an_unreadable_current_file_fails_after_the_backup_opened(logs, world_readable_log_dir, read_path):
    path = write_log(world_readable_log_dir, text_log(ts(1)), text_log(ts(0)))
    path.chmod(0)
    result = unprivileged_outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, 1))
    assert result == ("error", PermissionError, (errno.EACCES, "Permission denied"), str(path))


@pytest.mark.parametrize("which", ["api.log", "api.log.1"])
def test_a_fifo_is_refused_before_it_is_opened(logs, log_dir, which):
    write_log(log_dir, text_log(ts(1)))
    fifo = log_dir / which
    fifo.unlink(missing_ok=True)
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as pipe:  # blocks until a reader opens the FIFO
            pipe.write(text_log(ts(2)))

    # Were the FIFO opened, this writer would let the read finish instead of hang.
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        with pytest.raises(logs.LogFileNotFoundError, match=re.escape(f"The log file '{fifo}' is not a regular file")):
            logs.get_recent_log_lines(logs.LogService.api, 1)
        assert writer.is_alive()  # nobody opened it
    finally:
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # releases the writer
        writer.join(timeout=60)
        os.close(reader)


# --- rebinding module attributes changes what the next call uses ---


def test_rebound_deque_is_called_with_maxlen(logs, log_dir, monkeypatch):
    write_log(log_dir, text_log(ts(1), ts(2), ts(3)))
    calls = []

    def recording_deque(iterable, maxlen):
        calls.append(maxlen)
        return collections.deque(iterable, maxlen=maxlen)

    monkeypatch.setattr(logs, "deque", recording_deque)
    assert logs.get_recent_log_lines(logs.LogService.api, 2) == [ts(2), ts(3)]
    assert logs.get_recent_log_lines(logs.LogService.api, -3) == [ts(1), ts(2), ts(3)]
    assert logs.get_recent_log_lines(logs.LogService.api, 0) == []
    assert calls == [2, None]


def test_rebound_generators_and_pattern_are_used(logs, log_dir, monkeypatch):
    path = write_log(log_dir, text_log(ts(1), "b", ts(2)))
    seen = []

    def raw_lines(current):
        seen.append(current)
        yield from ["x\n", "B y\n", "B z\n"]

    monkeypatch.setattr(logs, "_iter_rotated_and_current", raw_lines)
    assert logs.get_recent_log_lines(logs.LogService.api, -1) == ["x\nB y\nB z"]
    assert seen == [path]

    monkeypatch.setattr(logs, "_RECORD_START", re.compile("B"))
    assert logs.get_recent_log_lines(logs.LogService.api, 2) == ["B y", "B z"]

    monkeypatch.setattr(logs, "_iter_log_records", lambda lines: (line.upper() for line in lines))
    assert logs.get_recent_log_lines(logs.LogService.api, 1) == ["B Z\n"]


def test_rebound_outside_names_are_used_by_the_native_path_too(logs, log_dir, tmp_path, monkeypatch):
    other_dir = tmp_path / "other-logs"
    other_dir.mkdir()
    write_log(other_dir, text_log(ts(1, "other")), name="other.log")
    monkeypatch.setattr(logs, "get_log_dir", lambda: str(other_dir))
    monkeypatch.setattr(logs, "_LOG_FILE_NAMES", {logs.LogService.api: "other.log"})
    assert logs.get_recent_log_lines(logs.LogService.api, 1) == [ts(1, "other")]

    class Missing(Exception):
        pass

    monkeypatch.setattr(logs, "LogFileNotFoundError", Missing)
    monkeypatch.setattr(logs, "_LOG_FILE_NAMES", {logs.LogService.api: "none.log"})
    with pytest.raises(Missing):
        logs.get_recent_log_lines(logs.LogService.api, 1)


def test_unbound_name_raises_name_error(logs, log_dir, monkeypatch):
    write_log(log_dir, text_log(ts(1)))
    monkeypatch.delattr(logs, "_iter_log_records")
    with pytest.raises(NameError, match="_iter_log_records"):
        logs.get_recent_log_lines(logs.LogService.api, 1)


def test_only_the_general_path_opens_files_through_path_open(logs, log_dir, monkeypatch, read_path):
    """Both paths give the same results in these tests; make sure they are two paths."""
    write_log(log_dir, text_log(ts(2)), text_log(ts(1)))
    opened = []
    real_open = pathlib.Path.open

    def recording_open(self, *args, **kwargs):
        opened.append(self.name)
        return real_open(self, *args, **kwargs)

    monkeypatch.setattr(pathlib.Path, "open", recording_open)
    assert logs.get_recent_log_lines(logs.LogService.api, -1) == [ts(1), ts(2)]
    assert opened == ([] if read_path == "native" else ["api.log.1", "api.log"])


# --- resources ---


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_files_are_closed_on_every_way_out(logs, log_dir, read_path):
    before = open_descriptors()
    write_log(log_dir, text_log(ts(1), ts(2)), text_log(ts(0)))
    for n in (-1, 0, 1, 5):
        logs.get_recent_log_lines(logs.LogService.api, n)
    (log_dir / "api.log.1").unlink()
    (log_dir / "api.log.1").mkdir()
    with pytest.raises(IsADirectoryError):
        logs.get_recent_log_lines(logs.LogService.api, 1)
    assert open_descriptors() == before


def test_memory_holds_only_the_records_returned(logs, log_dir, read_path):
    record = text_log(ts(1, "x" * 80), "  trace " * 10)
    big = record * (4 * 1024 * 1024 // len(record))  # 4 MB in each file
    write_log(log_dir, big, big)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = logs.get_recent_log_lines(logs.LogService.api, 3)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(result) == 3
    assert peak < 512 * 1024, f"peak of {peak} bytes for 8 MB of logs"
