"""Times as the tools take and show them.

A memory keeps a time as Unix seconds in a signed 64-bit count. People and
models give one as those seconds or as ISO 8601 text, and read one as ISO
8601 in UTC. Both directions are here, for the command line, the MCP server
and the graph page alike.
"""

from __future__ import annotations

import datetime
import re
from typing import Optional, Union

from tarnu_tools.errors import BadTime, TimeOutOfRange

_UTC = datetime.timezone.utc
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=_UTC)
_SECOND = datetime.timedelta(seconds=1)
_LAST_SECOND_OF_DAY = datetime.timedelta(days=1, seconds=-1)
# At most the digits of a 64-bit count; a longer run of digits is no time.
_UNIX_SECONDS = re.compile(r"[+-]?\d{1,19}")

FIRST = -(2**63)
LAST = 2**63 - 1


def in_range(seconds: int) -> int:
    """`seconds`, if a memory can keep it; TimeOutOfRange otherwise."""
    if not FIRST <= seconds <= LAST:
        raise TimeOutOfRange(seconds)
    return seconds


def parse_time(value: Union[int, str], *, end_of_day: bool = False) -> int:
    """Unix seconds from `value`: an int, a text of at most 19 digits (with a
    sign, if any), or an ISO 8601 date, or date and time, read as UTC when it
    names no zone. A date alone is its first second, or with `end_of_day` its
    last, so that a range ending on a date keeps that whole day.

    Raises TimeOutOfRange for seconds beyond 64 bits and BadTime for anything
    else that is no time (a bool among them)."""
    if isinstance(value, bool):
        raise BadTime(f"{value!r} is not a time")
    if isinstance(value, int):
        return in_range(value)
    text = value.strip()
    if _UNIX_SECONDS.fullmatch(text):
        return in_range(int(text))
    # Python before 3.11 reads no "Z" suffix.
    if text[-1:] in ("Z", "z"):
        text = text[:-1] + "+00:00"
    try:
        day = datetime.date.fromisoformat(text)
    except ValueError:
        pass
    else:
        moment = datetime.datetime(day.year, day.month, day.day, tzinfo=_UTC)
        return _seconds(moment + _LAST_SECOND_OF_DAY if end_of_day else moment)
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        raise BadTime(f"{value!r} is not a time") from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=_UTC)
    return _seconds(moment)


def _seconds(moment: datetime.datetime) -> int:
    # Whole seconds, rounded down: a fraction of a second before the epoch is
    # the second before it.
    return (moment - _EPOCH) // _SECOND


def format_time(seconds: int) -> Optional[str]:
    """ISO 8601 text in UTC for Unix seconds (``2024-05-01T09:00:00Z``), or
    None when the year would fall outside 1 to 9999, which the format cannot
    write."""
    try:
        moment = _EPOCH + datetime.timedelta(seconds=seconds)
    except OverflowError:
        return None
    return moment.replace(tzinfo=None).isoformat() + "Z"
