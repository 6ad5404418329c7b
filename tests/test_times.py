"""How the tools read and show times (tarnu_tools.times): the rules the
command line, the MCP server and the graph page share."""

import pytest

from tarnu_tools.errors import BadTime, TimeOutOfRange
from tarnu_tools.times import format_time, parse_time

DAY = 86400
JAN_5 = 1767571200  # 2026-01-05T00:00:00Z


@pytest.mark.parametrize("value, start, end", [
    (0, 0, 0),
    (-(2**63), -(2**63), -(2**63)),
    (" +17 ", 17, 17),
    ("-5", -5, -5),
    (str(2**63 - 1), 2**63 - 1, 2**63 - 1),
    # eight digits are seconds, not a compact date
    ("20260105", 20260105, 20260105),
    # a date alone is its first second, or its last for the end of a range
    ("2026-01-05", JAN_5, JAN_5 + DAY - 1),
    ("2026-W02-1", JAN_5, JAN_5 + DAY - 1),
    # a time without a zone is UTC; with one, it counts
    ("2026-01-05T10:00:00", JAN_5 + 36000, JAN_5 + 36000),
    ("2026-01-05T10:00:00z", JAN_5 + 36000, JAN_5 + 36000),
    ("2026-01-05T10:00:00+02:00", JAN_5 + 28800, JAN_5 + 28800),
    ("2026-01-05Z", JAN_5, JAN_5),
    # a fraction of a second before the epoch is the second before it
    ("1969-12-31T23:59:59.5Z", -1, -1),
])
def test_parse_time(value, start, end):
    assert parse_time(value) == start
    assert parse_time(value, end_of_day=True) == end


@pytest.mark.parametrize("value, error", [
    (2**63, TimeOutOfRange),
    (str(-(2**63) - 1), TimeOutOfRange),
    # a run of digits longer than any 64-bit count is no time at all
    ("9" * 5000, BadTime),
    ("1_000", BadTime),
    ("", BadTime),
    ("yesterday", BadTime),
    ("2026-13-01", BadTime),
    (True, BadTime),
])
def test_parse_time_refuses(value, error):
    with pytest.raises(error) as refused:
        parse_time(value)
    assert type(refused.value) is error


@pytest.mark.parametrize("seconds, text", [
    (0, "1970-01-01T00:00:00Z"),
    (-1, "1969-12-31T23:59:59Z"),
    (-62135596800, "0001-01-01T00:00:00Z"),
    (253402300799, "9999-12-31T23:59:59Z"),
    # years the format cannot write
    (-62135596801, None),
    (253402300800, None),
    (2**63 - 1, None),
])
def test_format_time(seconds, text):
    assert format_time(seconds) == text
    if text is not None:
        assert parse_time(text) == seconds
