"""What the module binds at import, and how its functions present themselves."""

import collections
import enum
import inspect
import pathlib
import re
import typing

import pytest

import velkor_api
import velkor_vantel
from velkor_api.app.exceptions.admin.logs_handler import LogFileNotFoundError
from velkor_client.settings import folders


def test_module_binds_its_names_in_order(logs):
    names = [name for name in vars(logs) if not name.startswith("__")]
    assert names == [
        "re",
        "deque",
        "Enum",
        "Path",
        "Iterator",
        "List",
        "get_log_dir",
        "API_LOG_FILE_NAME",
        "VANTEL_LOG_FILE_NAME",
        "LogFileNotFoundError",
        "LogService",
        "_LOG_FILE_NAMES",
        "_RECORD_START",
        "_iter_rotated_and_current",
        "_iter_log_records",
        "get_recent_log_lines",
    ]
    assert logs.re is re
    assert logs.deque is collections.deque
    assert logs.Enum is enum.Enum
    assert logs.Path is pathlib.Path
    assert (logs.Iterator, logs.List) == (typing.Iterator, typing.List)
    assert logs.get_log_dir is folders.get_log_dir
    assert logs.API_LOG_FILE_NAME == velkor_api.LOG_FILE_NAME
    assert logs.VANTEL_LOG_FILE_NAME == velkor_vantel.LOG_FILE_NAME
    assert logs.LogFileNotFoundError is LogFileNotFoundError


def test_log_service_is_the_str_enum_of_the_two_services(logs):
    class Reference(str, enum.Enum):
        api = "api"
        vantel = "vantel"

    service = logs.LogService
    assert service.__bases__ == (str, enum.Enum)
    assert isinstance(service, enum.EnumMeta)
    assert [(member.name, member.value) for member in service] == [
        ("api", "api"),
        ("vantel", "vantel"),
    ]
    assert service.api == "api" and isinstance(service.vantel, str)
    assert service.__doc__ is None
    assert (service.__module__, service.__name__, service.__qualname__) == (
        "velkor_api.python_api.admin.logs",
        "LogService",
        "LogService",
    )
    # Nothing beyond what a class statement with the two members makes.
    assert sorted(vars(service)) == sorted(vars(Reference))


def test_file_name_table_and_record_pattern(logs):
    assert type(logs._LOG_FILE_NAMES) is dict
    assert list(logs._LOG_FILE_NAMES.items()) == [
        (logs.LogService.api, velkor_api.LOG_FILE_NAME),
        (logs.LogService.vantel, velkor_vantel.LOG_FILE_NAME),
    ]
    assert isinstance(logs._RECORD_START, re.Pattern)
    assert logs._RECORD_START.pattern == r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} "
    assert logs._RECORD_START.flags == re.compile("x").flags  # no flags given


@pytest.mark.parametrize(
    ("name", "signature", "summary", "annotations"),
    [
        (
            "_iter_rotated_and_current",
            "_iter_rotated_and_current(current: Path) -> Iterator[str]",
            "Yield raw lines from the previous-rotation file (`.log.1`) first, then the current file.",
            {"current": "Path", "return": "Iterator[str]"},
        ),
        (
            "_iter_log_records",
            "_iter_log_records(raw_lines: Iterator[str]) -> Iterator[str]",
            "Group physical lines into logical log records.",
            {"raw_lines": "Iterator[str]", "return": "Iterator[str]"},
        ),
        (
            "get_recent_log_lines",
            "get_recent_log_lines(service: LogService, int n: int) -> List[str]",
            "Return the most recent `n` log records from the given service's rotating log file.",
            {"service": "LogService", "n": "int", "return": "List[str]"},
        ),
    ],
)
def test_function_introspection(logs, name, signature, summary, annotations):
    function = getattr(logs, name)
    lines = function.__doc__.splitlines()
    assert lines[:3] == [signature, "", summary]
    assert len(lines) > 4, "the contract is restated after the summary"
    assert function.__annotations__ == annotations
    assert (function.__name__, function.__module__) == (name, "velkor_api.python_api.admin.logs")
    assert function.__defaults__ is None


def test_contract_restatements_mention_their_key_rules(logs):
    assert "FileNotFoundError" in logs._iter_rotated_and_current.__doc__
    assert "orphan" in logs._iter_log_records.__doc__
    doc = logs.get_recent_log_lines.__doc__
    assert "negative" in doc and "LogFileNotFoundError" in doc and "0" in doc


def test_signatures(logs):
    assert str(inspect.signature(logs.get_recent_log_lines)) == (
        "(service: 'LogService', n: 'int') -> 'List[str]'"
    )
    assert str(inspect.signature(logs._iter_log_records)) == (
        "(raw_lines: 'Iterator[str]') -> 'Iterator[str]'"
    )
    assert str(inspect.signature(logs._iter_rotated_and_current)) == (
        "(current: 'Path') -> 'Iterator[str]'"
    )


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        ("_iter_log_records", (), {}, "missing 1 required positional argument: 'raw_lines'"),
        ("_iter_log_records", ([], []), {}, "takes 1 positional argument but 2 were given"),
        ("_iter_log_records", (), {"lines": []}, "unexpected keyword argument 'lines'"),
        ("_iter_rotated_and_current", (), {}, "missing 1 required positional argument: 'current'"),
        ("_iter_rotated_and_current", (1,), {"current": 1}, "multiple values for argument 'current'"),
        ("get_recent_log_lines", ("api",), {}, "missing 1 required positional argument: 'n'"),
        ("get_recent_log_lines", ("api", 1, 2), {}, "takes 2 positional arguments but 3 were given"),
        ("get_recent_log_lines", ("api", 1), {"count": 2}, "unexpected keyword argument 'count'"),
    ],
)
def test_argument_binding_errors(logs, name, args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        getattr(logs, name)(*args, **kwargs)


def test_arguments_by_keyword(logs, log_dir):
    record = "2024-01-01 00:00:00,000 a"
    (log_dir / "api.log").write_text(record + "\n")
    assert logs.get_recent_log_lines(n=5, service=logs.LogService.api) == [record]
    assert list(logs._iter_log_records(raw_lines=iter(["x\n"]))) == ["x"]
    assert list(logs._iter_rotated_and_current(current=log_dir / "api.log")) == [record + "\n"]
