"""Conversation import: chat histories from files into a memory.

``ingest(memory, source)`` reads a whole file, checks every line of it, and
only then stores its turns, each session in order, so that a memory opened
with ``link_turns=True`` (as the tools open theirs) links every turn to the
one before it.

Formats, told apart by the file's first character that is not white space:

- ``[``: a JSON array of OpenAI-style messages, ``{"role", "content"}``
  each with an optional ``"timestamp"``: one conversation.
- ``{``: a JSON object ``{"messages": [...], "session_id": ...}`` (one
  conversation; the session id is optional), or, when the text is not one
  JSON value, JSON Lines: every line a message (the file is one
  conversation) or every line a conversation object as above.
- anything else, or text whose first line is no JSON but reads as a
  transcript line with its time (``[2024-05-01] Ana: hi``): a plain
  transcript, one turn a line, ``Speaker: text``,
  optionally preceded by a time in brackets (``[2024-05-01T09:00:00Z]
  Ana: hello``), a blank line between sessions.

Roles: ``user``, ``assistant`` and ``system`` are the memory's own;
``developer`` is a system turn. Tool and function results, and messages
with no text (an assistant's tool call), are no conversation turns: they are
left out and counted. Any other role is an error. A message's content is a
string or a list of parts, whose ``text`` parts are joined. In a
transcript, a speaker named ``User``, ``Assistant`` or ``System`` (any case)
speaks in that role; any other speaker is a ``user`` turn whose content
keeps the name, ``"Ana: hello"``, since a role cannot carry it.

Times: Unix seconds or ISO 8601 text (UTC when it names no zone). A turn
without one follows the turn before it in the file by one second; the turns
before the first time given end a second before it, and a file without any
time ends at the moment of the import, one second a turn, so that no turn
lies in the future and the file's order is the turns' order in time.

Sessions and repeated imports: a session keeps the id its file gives it;
one without is named ``<file name>-<digest>``, the digest a SHA-256 of the
session's roles, texts and given times. Before storing, each session id is
looked up in the memory, and a session already there is skipped whole,
never written to again: ingesting the same file twice stores it once, and a
file to which sessions were added stores only the new ones. (A session
that continued under the same given id is skipped too: delete it first to
ingest it again.)

Storing: every line is checked before anything is stored, and a bad one
raises BadConversation naming its line (in a single JSON document, the
message), with nothing stored. Whole sessions are then stored with
``store_episodes`` in batches of about ``batch_size`` turns, each batch one
transaction (a session is never split): an import that stops half-way
leaves whole sessions, and running it again stores the rest.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import re
import time
from typing import IO, Any, Callable, Optional, Union, cast

import tarnu

from tarnu_tools.errors import BadTime, ToolError
from tarnu_tools.times import parse_time

__all__ = ["BadConversation", "Conversations", "IngestReport", "ingest", "read_conversations", "store_conversations"]

Source = Union[str, "os.PathLike[str]", IO[str], IO[bytes]]

# The engine's roles, and the message roles that are no conversation turn.
_ROLES = {"user": "user", "assistant": "assistant", "system": "system", "developer": "system"}
_NOT_TURNS = ("tool", "function")

# "[time] Speaker: text": a speaker is up to 64 characters without a colon,
# starting with neither white space nor "[".
_TRANSCRIPT_LINE = re.compile(r"(?:\[(?P<time>[^\]]*)\]\s*)?(?P<speaker>[^\s:\[][^:]{0,63}?)\s*:(?P<text>.*)")


class BadConversation(ToolError):
    """A file that cannot be ingested; the message names the line (or, in a
    single JSON document, the message) at fault."""


@dataclasses.dataclass
class _Turn:
    role: str
    content: str
    given_time: Optional[int]
    timestamp: int = 0


@dataclasses.dataclass
class _Session:
    session_id: Optional[str]
    turns: list[_Turn]


@dataclasses.dataclass
class Conversations:
    """A checked file, ready to store: its format, its sessions (each an id
    and its turns as episodes, in order) and the messages left out."""

    format: str
    sessions: list[tuple[str, list[tarnu.PyNewEpisode]]]
    left_out: int

    @property
    def turn_count(self) -> int:
        return sum(len(turns) for _, turns in self.sessions)


@dataclasses.dataclass
class IngestReport:
    format: str
    sessions_stored: int
    turns_stored: int
    sessions_skipped: int
    turns_skipped: int
    left_out: int


# --- Reading -----------------------------------------------------------------------


def _read_text(source: Source) -> tuple[str, str]:
    """The text of `source` and the label its unnamed sessions take."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        with open(path, "rb") as f:
            data: Union[str, bytes] = f.read()
        label = os.path.splitext(os.path.basename(path))[0] or "conversation"
    else:
        data = source.read()
        label = os.path.splitext(os.path.basename(str(getattr(source, "name", ""))))[0] or "conversation"
    if isinstance(data, str):
        return data.removeprefix("\ufeff"), label
    try:
        return data.decode("utf-8-sig"), label
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise BadConversation(f"line {line}: not UTF-8 text") from None


def _time(value: Any, where: str) -> int:
    if isinstance(value, float) and math.isfinite(value):
        value = math.floor(value)
    if not isinstance(value, (int, str)) or isinstance(value, bool):
        raise BadConversation(f"{where}: timestamp is not Unix seconds or ISO 8601 text")
    try:
        return parse_time(value)
    except BadTime as e:
        raise BadConversation(f"{where}: {e}") from None


def _message_text(content: Any, where: str) -> str:
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for part in content:
            if isinstance(part, str):
                parts.append(part)
            elif isinstance(part, dict) and isinstance(part.get("text"), str):
                parts.append(part["text"])
        return "\n".join(parts)
    raise BadConversation(f"{where}: content is neither text nor a list of parts")


def _message(item: Any, where: str) -> Optional[_Turn]:
    """The turn a message object holds, or None for one that is no turn."""
    if not isinstance(item, dict):
        raise BadConversation(f"{where}: a message is an object with a role and content")
    role = item.get("role")
    if not isinstance(role, str):
        raise BadConversation(f"{where}: no role")
    if role in _NOT_TURNS:
        return None
    if role not in _ROLES:
        raise BadConversation(f"{where}: unknown role {role[:40]!r} (user, assistant, system, developer, tool)")
    if "content" not in item:
        raise BadConversation(f"{where}: no content")
    text = _message_text(item["content"], where)
    if not text.strip():
        return None
    given = None if item.get("timestamp") is None else _time(item["timestamp"], where)
    return _Turn(_ROLES[role], text, given)


class _Tally:
    def __init__(self) -> None:
        self.left_out = 0

    def messages(self, items: Any, where: Callable[[int], str]) -> list[_Turn]:
        if not isinstance(items, list):
            raise BadConversation(f"{where(0)}: messages is not a list")
        turns = []
        for number, item in enumerate(items, 1):
            turn = _message(item, where(number))
            if turn is None:
                self.left_out += 1
            else:
                turns.append(turn)
        return turns

    def conversation(self, value: dict[str, Any], where: str) -> _Session:
        session_id = value.get("session_id")
        if session_id is not None and (not isinstance(session_id, str) or not session_id.strip()):
            raise BadConversation(f"{where}: session_id is not a non-empty string")
        return _Session(session_id, self.messages(value["messages"], lambda n: f"{where}, message {n}"))


def _json_document(value: Any, text: str, tally: _Tally) -> tuple[str, list[_Session]]:
    if isinstance(value, list):
        return "json", [_Session(None, tally.messages(value, lambda n: f"message {n}"))]
    if "messages" in value:
        # One line holding a conversation is JSON Lines as much as JSON.
        one_line = len(text.strip().splitlines()) == 1
        return "json", [tally.conversation(value, "line 1" if one_line else "the conversation")]
    # One JSON Lines line that is a message.
    return "jsonl", _json_lines_values([(1, value)], tally)


def _json_lines(text: str, tally: _Tally) -> list[_Session]:
    values = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            values.append((number, json.loads(line)))
        except json.JSONDecodeError as e:
            raise BadConversation(f"line {number}: not JSON ({e.msg})") from None
    return _json_lines_values(values, tally)


def _json_lines_values(values: list[tuple[int, Any]], tally: _Tally) -> list[_Session]:
    """Lines that are all conversations, or all messages of one."""
    conversations = isinstance(values[0][1], dict) and "messages" in values[0][1]
    sessions: list[_Session] = []
    turns: list[_Turn] = []
    for number, value in values:
        if not isinstance(value, dict):
            raise BadConversation(f"line {number}: not a JSON object")
        if ("messages" in value) != conversations:
            kind = "conversation" if conversations else "message"
            raise BadConversation(f"line {number}: the first line is a {kind}, and so must every line be")
        if conversations:
            sessions.append(tally.conversation(value, f"line {number}"))
            continue
        turn = _message(value, f"line {number}")
        if turn is None:
            tally.left_out += 1
        else:
            turns.append(turn)
    return sessions if conversations else [_Session(None, turns)]


def _transcript(text: str) -> list[_Session]:
    sessions: list[_Session] = []
    current: list[_Turn] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            if current:
                sessions.append(_Session(None, current))
                current = []
            continue
        match = _TRANSCRIPT_LINE.fullmatch(line.rstrip())
        if match is None:
            raise BadConversation(f"line {number}: not 'Speaker: text'")
        words = match["text"].removeprefix(" ")
        if not words.strip():
            raise BadConversation(f"line {number}: {match['speaker']} says nothing")
        given = None if match["time"] is None else _time(match["time"], f"line {number}")
        speaker = match["speaker"]
        role = speaker.lower()
        if role in ("user", "assistant", "system"):
            current.append(_Turn(role, words, given))
        else:
            current.append(_Turn("user", f"{speaker}: {words}", given))
    if current:
        sessions.append(_Session(None, current))
    return sessions


def _digest(session: _Session) -> str:
    canonical = json.dumps([[t.role, t.content, t.given_time] for t in session.turns], ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()[:16]


def _name_sessions(sessions: list[_Session], label: str) -> list[str]:
    """The id of each session: its own, or one made of the label and its
    digest (a repeat of the same session in the file counted after it)."""
    names: list[str] = []
    seen: dict[str, int] = {}
    for session in sessions:
        name = session.session_id if session.session_id is not None else f"{label}-{_digest(session)}"
        seen[name] = seen.get(name, 0) + 1
        if seen[name] > 1:
            if session.session_id is not None:
                raise BadConversation(f"session {name!r} is given twice")
            name = f"{name}-{seen[name]}"
        names.append(name)
    return names


def _assign_times(sessions: list[_Session], now: int) -> None:
    turns = [t for s in sessions for t in s.turns]
    # The turns before the first time given end a second before it; in a
    # file with no time at all, at the moment of the import.
    first = next((i for i, t in enumerate(turns) if t.given_time is not None), len(turns))
    previous = (now + 1 if first == len(turns) else cast(int, turns[first].given_time)) - first - 1
    for turn in turns:
        turn.timestamp = turn.given_time if turn.given_time is not None else previous + 1
        previous = turn.timestamp


def read_conversations(source: Source, *, now: Optional[int] = None) -> Conversations:
    """Reads and checks `source` (a path or an open file) whole. Raises
    BadConversation for a file that cannot be ingested, before anything is
    stored anywhere."""
    text, label = _read_text(source)
    stripped = text.lstrip()
    tally = _Tally()
    if not stripped:
        raise BadConversation("no conversation: the file is empty")
    if stripped[0] in "[{":
        try:
            value = json.loads(text)
        except json.JSONDecodeError as e:
            if stripped[0] == "{":
                fmt, sessions = "jsonl", _json_lines(text, tally)
            elif _TRANSCRIPT_LINE.fullmatch(stripped.splitlines()[0].rstrip()):
                # A transcript whose first line begins with its time.
                fmt, sessions = "transcript", _transcript(text)
            else:
                raise BadConversation(f"line {e.lineno}: not JSON ({e.msg})") from None
        else:
            fmt, sessions = _json_document(value, text, tally)
    else:
        fmt, sessions = "transcript", _transcript(text)
    sessions = [s for s in sessions if s.turns]
    if not sessions:
        raise BadConversation("no conversation turn in the file")
    names = _name_sessions(sessions, label)
    _assign_times(sessions, int(time.time()) if now is None else now)
    return Conversations(fmt, [(name, [tarnu.PyNewEpisode(t.content, t.role, name, t.timestamp) for t in s.turns])
                               for name, s in zip(names, sessions)], tally.left_out)


# --- Storing -----------------------------------------------------------------------


def store_conversations(memory: tarnu.Tarnu, conversations: Conversations, *,
                        progress: Optional[Callable[[int, int], object]] = None,
                        batch_size: int = 256) -> IngestReport:
    """Stores the sessions the memory does not hold yet, whole sessions per
    `store_episodes` call; `progress(done, total)` counts turns."""
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    new = [(name, turns) for name, turns in conversations.sessions if not memory.episodes_by_session(name)]
    total = sum(len(turns) for _, turns in new)
    done = 0
    batch: list[tarnu.PyNewEpisode] = []
    if progress is not None:
        progress(0, total)
    for index, (_, turns) in enumerate(new):
        batch.extend(turns)
        if len(batch) >= batch_size or index == len(new) - 1:
            memory.store_episodes(batch)
            done += len(batch)
            batch = []
            if progress is not None:
                progress(done, total)
    return IngestReport(conversations.format, len(new), total, len(conversations.sessions) - len(new),
                        conversations.turn_count - total, conversations.left_out)


def ingest(memory: tarnu.Tarnu, source: Source, *, progress: Optional[Callable[[int, int], object]] = None,
           batch_size: int = 256) -> IngestReport:
    """Reads `source` whole (see read_conversations), then stores the
    sessions `memory` does not hold yet (see store_conversations). Open the
    memory with ``link_turns=True`` so that each turn is linked to the one
    before it; install an embedding provider first to store vectors."""
    return store_conversations(memory, read_conversations(source), progress=progress, batch_size=batch_size)
