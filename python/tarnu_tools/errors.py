"""The failures the tools report.

Each is one line for a person (the command line prints it after ``tarnu:``,
the MCP server hands it to the model), and each kind a caller may need to
tell apart is a class of its own: callers test the class, never the text.
"""

from __future__ import annotations

from typing import Optional


class ToolError(Exception):
    """A failure the tools report as one line, without a traceback."""


class NoSuchMemory(ToolError):
    """The memory file does not exist, and the command does not create one."""


class NotAMemory(ToolError):
    """The path names something that is no tarnu memory: a directory, or a
    file that is neither a SQLite database nor shaped like an encrypted one."""


class KeyNeeded(ToolError):
    """The memory is encrypted and no key was found for it."""


class WrongKey(ToolError):
    """The key given does not open the memory, or a key was given for a
    memory that is not encrypted."""


class BadTime(ToolError):
    """Text that is neither Unix seconds nor an ISO 8601 date or time."""


class TimeOutOfRange(BadTime):
    """Unix seconds beyond the 64-bit count the memory keeps times in."""

    def __init__(self, seconds: int) -> None:
        super().__init__(f"{seconds} is out of range for a time")
        self.seconds = seconds


class ProviderError(ToolError):
    """A model service failed, or its answer was unusable. Raised from inside
    a provider's method, it makes the memory report a provider error and
    write nothing of the batch. Its text names the service and what went
    wrong, never the key; `status` is the HTTP status the service answered,
    when it answered one."""

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status
