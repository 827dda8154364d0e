"""_iter_log_records: physical lines grouped into records."""

import re

import pytest

TS = "2024-05-06 07:08:09,010 "
TRACE = [f'  File "app.py", line {i}, in f{i}\n' for i in range(40)]
ARABIC_INDIC_TS = "٢٠٢٤-٠٥-٠٦ ٠٧:٠٨:٠٩,٠١٠ "
MATH_DIGITS_TS = "𝟐𝟎𝟐𝟒-𝟎𝟓-𝟎𝟔 𝟎𝟕:𝟎𝟖:𝟎𝟗,𝟎𝟏𝟎 "  # four-byte UTF-8 digits


@pytest.mark.parametrize(
    ("raw_lines", "expected"),
    [
        pytest.param([], [], id="no lines"),
        pytest.param([TS + "a\n", TS + "b\n"], [TS + "a", TS + "b"], id="one line each"),
        pytest.param(
            [TS + "Traceback:\n", *TRACE, TS + "next\n"],
            [TS + "Traceback:\n" + "".join(TRACE).rstrip("\n"), TS + "next"],
            id="stack trace kept whole",
        ),
        pytest.param(["x\n", "y\n", TS + "a\n"], ["x\ny", TS + "a"], id="orphan lines first"),
        pytest.param(["\n", TS + "a\n"], ["", TS + "a"], id="empty orphan record"),
        pytest.param([TS + "a\n", "\n", TS + "b"], [TS + "a\n", TS + "b"], id="empty line kept"),
        pytest.param(
            [TS + "a\n", TS.rstrip() + "\n", TS.rstrip() + "x\n", " " + TS + "b\n", TS + "c\n"],
            [TS + "a\n" + TS.rstrip() + "\n" + TS.rstrip() + "x\n " + TS + "b", TS + "c"],
            id="timestamp without the space or indented continues",
        ),
        pytest.param(
            ["2024-5-06 07:08:09,010 a\n", "2024-05-06 07:08:09.010 b\n", TS + "c\n"],
            ["2024-5-06 07:08:09,010 a\n2024-05-06 07:08:09.010 b", TS + "c"],
            id="malformed timestamps continue",
        ),
        pytest.param(
            [TS + "a\n", ARABIC_INDIC_TS + "b\n", MATH_DIGITS_TS + "c\n"],
            [TS + "a", ARABIC_INDIC_TS + "b", MATH_DIGITS_TS + "c"],
            id="any decimal digits",
        ),
        pytest.param(
            [TS + "a \r\n", "b\n\n\n", "c"], [TS + "a \r\nb\nc"], id="only trailing LFs stripped"
        ),
        pytest.param([TS], [TS], id="a timestamp alone opens the first record"),
    ],
)
def test_grouping(logs, raw_lines, expected):
    assert list(logs._iter_log_records(raw_lines)) == expected


class Recording:
    def __init__(self, lines):
        self.lines = iter(lines)
        self.taken = 0

    def __iter__(self):
        return self

    def __next__(self):
        line = next(self.lines)
        self.taken += 1
        return line


def test_lazy_and_yields_a_record_when_the_next_one_starts(logs):
    raw = Recording([TS + "a\n", "trace\n", TS + "b\n", "trace\n"])
    records = logs._iter_log_records(raw)
    assert raw.taken == 0
    assert next(records) == TS + "a\ntrace"
    assert raw.taken == 3  # the first line of the next record ended it
    assert next(records) == TS + "b\ntrace"
    assert raw.taken == 4
    with pytest.raises(StopIteration):
        next(records)


def test_pattern_is_looked_up_at_each_line(logs, monkeypatch):
    records = logs._iter_log_records(iter([TS + "a\n", "B b\n", TS + "c\n", "B d\n"]))
    assert next(records) == TS + "a\nB b"
    monkeypatch.setattr(logs, "_RECORD_START", re.compile("B"))
    assert list(records) == [TS + "c", "B d"]


def test_input_that_is_not_text_propagates_the_error(logs):
    records = logs._iter_log_records([TS + "a\n", 42])
    with pytest.raises(AttributeError):
        next(records)
