"""_iter_rotated_and_current: the backup's lines then the current file's, each file open only
while it is read."""

import pytest

from logs_support import write_log


def lines_of(logs, path):
    return list(logs._iter_rotated_and_current(path))


# --- real files ---


@pytest.mark.parametrize(
    ("backup", "current", "expected"),
    [
        (None, b"c1\nc2\n", ["c1\n", "c2\n"]),
        (b"b1\nb2", b"c1\nc2\n", ["b1\n", "b2", "c1\n", "c2\n"]),
        (b"b1\n", b"", ["b1\n"]),
        (b"", b"c1", ["c1"]),
        (b"", b"", []),
        (None, b"", []),
        # CRLF and lone CR become one "\n"; each file is decoded on its own, so a CR ending
        # the backup and an LF starting the current file are two line ends.
        (None, b"a\r\nb\rc\nd", ["a\n", "b\n", "c\n", "d"]),
        (None, b"\r\n\r\r\n\n", ["\n", "\n", "\n", "\n"]),
        (None, b"x\r", ["x\n"]),
        (b"a\r", b"\nb", ["a\n", "\n", "b"]),
        # Invalid UTF-8 is replaced, a cut sequence at the end of a file included.
        (
            b"ok\xff\xfe\n\xe2\x82\n",
            b"\xc3\xa9t\xc3\n end\xf0\x9f",
            ["ok\ufffd\ufffd\n", "\ufffd\n", "\u00e9t\ufffd\n", " end\ufffd"],
        ),
        # U+2028 and NEL are not line ends for the text reader.
        (None, "a\u2028b\x85c\n".encode(), ["a\u2028b\x85c\n"]),
    ],
)
def test_lines_of_backup_then_current(logs, log_dir, backup, current, expected):
    assert lines_of(logs, write_log(log_dir, current, backup)) == expected


def test_backup_name_is_the_whole_name_followed_by_1(logs, log_dir):
    (log_dir / "service").write_text("current\n")
    (log_dir / "service.1").write_text("backup\n")
    assert lines_of(logs, log_dir / "service") == ["backup\n", "current\n"]

    path = write_log(log_dir, b"current\n", b"backup\n", name="x.log")
    (log_dir / "x.1").write_text("not the backup\n")
    (log_dir / "x.log.2").write_text("older backup\n")
    assert lines_of(logs, path) == ["backup\n", "current\n"]


def test_missing_current_fails_at_the_first_line_after_the_backup(logs, log_dir):
    path = log_dir / "api.log"
    lines = logs._iter_rotated_and_current(path)  # creating touches nothing
    with pytest.raises(FileNotFoundError) as raised:
        next(lines)
    assert raised.value.filename == str(path)
    assert list(lines) == []

    (log_dir / "api.log.1").write_text("b1\nb2\n")
    lines = logs._iter_rotated_and_current(path)
    assert [next(lines), next(lines)] == ["b1\n", "b2\n"]
    with pytest.raises(FileNotFoundError):
        next(lines)


def test_a_directory_as_current_file_fails_when_opened(logs, log_dir):
    (log_dir / "api.log").mkdir()
    with pytest.raises(IsADirectoryError):
        lines_of(logs, log_dir / "api.log")


# --- a recording Path, to watch what is opened and closed when ---


class FakeFile:
    def __init__(self, log, name, lines, error_at=None, error=None):
        self.log, self.name, self.lines = log, name, lines
        self.error_at, self.error = error_at, error
        self.exit_args = None

    def __enter__(self):
        self.log.append(("enter", self.name))
        return self

    def __exit__(self, exc_type, exc, tb):
        self.exit_args = (exc_type, exc, tb)
        self.log.append(("exit", self.name, exc_type))
        return False

    def __iter__(self):
        for index, line in enumerate(self.lines):
            if index == self.error_at:
                raise self.error
            yield line


class FakeFileSystem:
    def __init__(self, files):
        self.files = files  # name -> FakeFile
        self.log = []

    def path(self, name):
        return FakePath(self, name)


class FakeDirectory:
    def __init__(self, fs):
        self.fs = fs

    def __truediv__(self, name):
        self.fs.log.append(("join", name))
        return FakePath(self.fs, name)


class FakePath:
    def __init__(self, fs, name):
        self.fs, self._name = fs, name

    @property
    def parent(self):
        self.fs.log.append(("parent", self._name))
        return FakeDirectory(self.fs)

    @property
    def name(self):
        self.fs.log.append(("name", self._name))
        return self._name

    def exists(self):
        self.fs.log.append(("exists", self._name))
        return self._name in self.fs.files

    def open(self, *args, **kwargs):
        self.fs.log.append(("open", self._name, args, kwargs))
        if self._name not in self.fs.files:
            raise FileNotFoundError(self._name)
        return self.fs.files[self._name]


def fake_files(backup_lines, current_lines, **current_options):
    fs = FakeFileSystem({})
    if backup_lines is not None:
        fs.files["svc.log.1"] = FakeFile(fs.log, "svc.log.1", backup_lines)
    fs.files["svc.log"] = FakeFile(fs.log, "svc.log", current_lines, **current_options)
    return fs


OPEN_ARGS = (("r",), {"encoding": "utf-8", "errors": "replace"})


def test_lazy_start_and_one_file_open_at_a_time(logs):
    fs = fake_files(["b1\n", "b2\n"], ["c1\n"])
    lines = logs._iter_rotated_and_current(fs.path("svc.log"))
    assert fs.log == []
    assert next(lines) == "b1\n"
    assert fs.log == [
        ("parent", "svc.log"),
        ("name", "svc.log"),
        ("join", "svc.log.1"),
        ("exists", "svc.log.1"),
        ("open", "svc.log.1", *OPEN_ARGS),
        ("enter", "svc.log.1"),
    ]
    del fs.log[:]
    assert list(lines) == ["b2\n", "c1\n"]
    assert fs.log == [
        ("exit", "svc.log.1", None),
        ("open", "svc.log", *OPEN_ARGS),
        ("enter", "svc.log"),
        ("exit", "svc.log", None),
    ]


def test_without_backup_only_the_current_file_is_opened(logs):
    fs = fake_files(None, ["c1\n"])
    assert list(logs._iter_rotated_and_current(fs.path("svc.log"))) == ["c1\n"]
    assert [entry[:2] for entry in fs.log if entry[0] in ("exists", "open")] == [
        ("exists", "svc.log.1"),
        ("open", "svc.log"),
    ]


@pytest.mark.parametrize("where", ["backup", "current"])
def test_closing_early_closes_the_open_file(logs, where):
    fs = fake_files(["b1\n", "b2\n"], ["c1\n", "c2\n"])
    lines = logs._iter_rotated_and_current(fs.path("svc.log"))
    next(lines)
    if where == "current":
        next(lines), next(lines)
    open_name = "svc.log.1" if where == "backup" else "svc.log"
    lines.close()
    assert fs.log[-1] == ("exit", open_name, GeneratorExit)
    assert fs.files[open_name].exit_args[0] is GeneratorExit
    if where == "backup":
        assert ("open", "svc.log", *OPEN_ARGS) not in fs.log
    with pytest.raises(StopIteration):
        next(lines)


def test_an_error_while_reading_closes_the_file_and_propagates(logs):
    error = OSError(5, "Input/output error")
    fs = fake_files(["b1\n"], ["c1\n", "c2\n"], error_at=1, error=error)
    lines = logs._iter_rotated_and_current(fs.path("svc.log"))
    assert [next(lines), next(lines)] == ["b1\n", "c1\n"]
    with pytest.raises(OSError) as raised:
        next(lines)
    assert raised.value is error
    assert fs.log[-1] == ("exit", "svc.log", OSError)
    assert fs.files["svc.log"].exit_args[1] is error
    assert list(lines) == []


def test_an_error_thrown_in_closes_the_file(logs):
    fs = fake_files(["b1\n", "b2\n"], ["c1\n"])
    lines = logs._iter_rotated_and_current(fs.path("svc.log"))
    next(lines)
    thrown = ValueError("stop")
    with pytest.raises(ValueError) as raised:
        lines.throw(thrown)
    assert raised.value is thrown
    assert fs.log[-1] == ("exit", "svc.log.1", ValueError)
    assert ("open", "svc.log", *OPEN_ARGS) not in fs.log


def test_send_drives_the_generator_like_next(logs):
    fs = fake_files(None, ["c1\n", "c2\n"])
    lines = logs._iter_rotated_and_current(fs.path("svc.log"))
    with pytest.raises(TypeError):
        lines.send("x")  # not started yet
    assert lines.send(None) == "c1\n"
    assert lines.send("ignored") == "c2\n"
    with pytest.raises(StopIteration):
        lines.send(None)
