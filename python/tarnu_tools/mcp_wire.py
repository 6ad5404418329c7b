"""The MCP server's stdio transport: the SDK's own, behind a guard that
answers every line.

The SDK drops a line it cannot read as a JSON-RPC message (not JSON, nested
too deeply, ``"params": "x"``, a string holding a lone surrogate) without a
reply, so a client that sent it with an id would wait forever. The guard reads
each line first: one the SDK would drop is answered here with a JSON-RPC error
(its id when one can be told, else null, as JSON-RPC asks), and only the lines
it accepts are handed on. Replies of both go out through one writer, a whole
line at a time.

While serving, file descriptor 0 reads the null device and 1 writes to
stderr, so that nothing printed by a library or a provider can reach the
wire; both are restored afterwards.
"""

from __future__ import annotations

import json
import os
from contextlib import asynccontextmanager
from typing import Any, AsyncIterator, BinaryIO, Optional, Union, cast

import anyio
import anyio.to_thread
import mcp_types as types
from mcp.server.stdio import stdio_server

RequestId = Union[int, str]


class _Wire:
    """The client's end: whole lines, written one at a time."""

    def __init__(self, fd: int) -> None:
        self._file: BinaryIO = os.fdopen(fd, "wb", buffering=0)
        self._lock = anyio.Lock()

    async def write(self, text: str) -> None:
        data = text.encode("utf-8")
        async with self._lock:
            await anyio.to_thread.run_sync(self._write_all, data)

    def _write_all(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            view = view[self._file.write(view) or 0:]

    async def flush(self) -> None:  # every write goes straight to the descriptor
        return None


class _GuardedLines:
    """The lines from the client that the SDK can read; the others are
    answered on `wire` as they come."""

    def __init__(self, fd: int, wire: _Wire) -> None:
        self._file: BinaryIO = os.fdopen(fd, "rb")
        self._wire = wire

    def __aiter__(self) -> AsyncIterator[str]:
        return self._lines()

    async def _lines(self) -> AsyncIterator[str]:
        while True:
            raw = await anyio.to_thread.run_sync(self._file.readline)
            if not raw:
                return
            line = raw.strip()
            if not line:  # a blank line carries no message to answer
                continue
            refusal = refusal_of(line)
            if refusal is None:
                yield line.decode("utf-8")
            else:
                await self._wire.write(refusal + "\n")


def _error(request_id: Optional[RequestId], code: int, message: str) -> str:
    reply = types.JSONRPCError(jsonrpc="2.0", id=request_id, error=types.ErrorData(code=code, message=message))
    return reply.model_dump_json(by_alias=True, exclude_unset=True)


def _has_lone_surrogate(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _request_id(value: Any) -> Optional[RequestId]:
    """The id of a message, when it has one that can be sent back."""
    if not isinstance(value, dict):
        return None
    request_id = value.get("id")
    if isinstance(request_id, bool) or not isinstance(request_id, (int, str)):
        return None
    if isinstance(request_id, str) and _has_lone_surrogate(request_id):
        return None
    return request_id


def _first_problem(error: Exception) -> str:
    """One line on what made a message invalid."""
    errors = getattr(error, "errors", None)
    if callable(errors):
        try:
            first = errors()[0]
            where = ".".join(str(part) for part in first.get("loc", ()) if not isinstance(part, int))
            return f"{where}: {first['msg']}" if where else str(first["msg"])
        except Exception:  # an error without the usual shape: say less
            pass
    return " ".join(str(error).split())[:200] or type(error).__name__


def refusal_of(line: bytes) -> Optional[str]:
    """The JSON-RPC error answering `line` (one line from the client, without
    its line break), or None when the SDK can read it."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        return _error(None, types.PARSE_ERROR, "Parse error: the line is not UTF-8 text")
    try:
        value = json.loads(text)
        # A lone surrogate escape ("\ud800") reads as a str that is no text.
        escaped_surrogate = _has_lone_surrogate(json.dumps(value, ensure_ascii=False))
    except (ValueError, RecursionError):
        return _error(None, types.PARSE_ERROR, "Parse error: the line is not one JSON value")
    request_id = _request_id(value)
    if isinstance(value, dict) and value.get("id") is not None and request_id is None:
        # The SDK would read it as a notification and never answer.
        return _error(None, types.INVALID_REQUEST, "Invalid request: the id must be a string or an integer")
    if escaped_surrogate:
        return _error(request_id, types.INVALID_REQUEST,
                      "Invalid request: a string holds a lone surrogate, which is no Unicode text")
    try:
        types.jsonrpc_message_adapter.validate_json(text, by_name=False)
    except Exception as e:  # whatever the SDK's reader would refuse
        return _error(request_id, types.INVALID_REQUEST, f"Invalid request: {_first_problem(e)}")
    return None


@asynccontextmanager
async def guarded_stdio() -> AsyncIterator[tuple[Any, Any]]:
    """The SDK's stdio streams over this process's stdin and stdout, with
    every line the SDK cannot read answered by the guard."""
    wire_in = os.dup(0)
    wire_out = os.dup(1)
    saved_in = os.dup(0)
    saved_out = os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    os.dup2(2, 1)
    try:
        wire = _Wire(wire_out)
        async with stdio_server(stdin=cast(Any, _GuardedLines(wire_in, wire)),
                                stdout=cast(Any, wire)) as streams:
            yield streams
    finally:
        os.dup2(saved_in, 0)
        os.dup2(saved_out, 1)
        os.close(saved_in)
        os.close(saved_out)
