"""On generated pairs of log files and any n, the native reader and the general path return the
same records or raise the same error, and both agree with the plain statement of the rules."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from logs_support import READ_BLOCK_VARIABLE, outcome, reference_records, use_general_path, write_log

ASCII_DIGITS = "0123456789"
OTHER_DIGITS = "٠١٢٣٤٥٦٧٨٩" "０１２３４５６７８９" "߀߁߂߃߄߅߆߇߈߉" "𝟎𝟏𝟐𝟑𝟒𝟓𝟔𝟕𝟖𝟗"
SHAPE = "dddd-dd-dd dd:dd:dd,ddd "


@st.composite
def timestamps(draw):
    """Mostly well-formed timestamps, some with digits of other scripts, some just off."""
    chars = []
    for slot in SHAPE:
        if slot == "d":
            foreign = draw(st.integers(0, 15)) == 0
            chars.append(draw(st.sampled_from(OTHER_DIGITS if foreign else ASCII_DIGITS)))
        else:
            chars.append(slot)
    stamp = "".join(chars)
    flaw = draw(st.sampled_from([None] * 8 + ["no space", "leading space", "dot", "short"]))
    if flaw == "no space":
        stamp = stamp[:-1]
    elif flaw == "leading space":
        stamp = " " + stamp
    elif flaw == "dot":
        stamp = stamp.replace(",", ".")
    elif flaw == "short":
        stamp = stamp[1:]
    return stamp.encode()


FRAGMENTS = st.sampled_from(
    [
        b"message",
        b" ",
        b"  at frame()",
        "é".encode(),
        "日本".encode(),
        "😀".encode(),
        "\u2028".encode(),
        "\x85".encode(),
        b"\xff",  # invalid byte
        b"\x80",  # stray continuation byte
        b"\xc3",  # cut two-byte sequence
        b"\xe2\x82",  # cut three-byte sequence
        b"\xf0\x9f\x98",  # cut four-byte sequence
        b"\xed\xa0\x80",  # encoded surrogate
        b"\x00",
        b"2024",
    ]
)


@st.composite
def lines(draw):
    stamp = draw(timestamps()) if draw(st.booleans()) else b""
    return stamp + b"".join(draw(st.lists(FRAGMENTS, max_size=6)))


@st.composite
def log_files(draw):
    body = draw(st.lists(lines(), max_size=12))
    ends = [draw(st.sampled_from([b"\n", b"\r\n", b"\r"])) for _ in body]
    if body and draw(st.booleans()):
        ends[-1] = b""  # no terminator after the last line
    return b"".join(line + end for line, end in zip(body, ends))


BACKUPS = st.one_of(st.none(), st.just(b""), log_files())
CURRENTS = st.one_of(log_files(), st.just(b""), st.none())
COUNTS = st.one_of(st.integers(-3, 15), st.sampled_from([-(2**40), 2**40, 2**70]))
BLOCK_SIZES = st.sampled_from([1, 2, 3, 5, 8, 13, 64 * 1024])


def expected_outcome(path, n):
    def records():
        if not path.exists():
            raise FileNotFoundError  # stands for the module's missing-file error
        if n == 0:
            return []
        found = reference_records(path)
        return found[-n:] if n > 0 else found

    return outcome(records)


@settings(
    max_examples=400,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(backup=BACKUPS, current=CURRENTS, n=COUNTS, block_size=BLOCK_SIZES)
def test_native_and_general_paths_agree(logs, log_dir, backup, current, n, block_size):
    path = write_log(log_dir, current, backup)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv(READ_BLOCK_VARIABLE, str(block_size))
        native = outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, n))
        use_general_path(patch)
        general = outcome(lambda: logs.get_recent_log_lines(logs.LogService.api, n))
    assert native == general

    if current is None:
        assert native[:2] == ("error", logs.LogFileNotFoundError)
    elif n == 2**70:
        assert native[:2] == ("error", OverflowError)
    else:
        assert native == expected_outcome(path, n)
