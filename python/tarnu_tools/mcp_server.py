"""The MCP server: one memory served to MCP hosts (``tarnu mcp``).

The host launches ``tarnu mcp PATH`` and speaks the protocol on the process's
stdin and stdout, so nothing here reads the terminal or prints to stdout; the
key of an encrypted memory comes from ``--key-file`` or ``TARNU_KEY``. With
``--http HOST:PORT`` the server speaks Streamable HTTP instead, to any number
of clients, each request carrying the bearer token (see mcp_http).

Every tool answers with one JSON object. A call the memory refuses (an unknown
kind, a time that is no time, a session that does not exist) is answered with
an error result that says why, and the server goes on serving. The tools raise
errors.ToolError, which each hands on as the SDK's ToolError: the one
exception whose text the SDK passes to the model.

The memory is an AsyncMemory: one thread of its own opens it, does every
piece of engine work in the order the calls came, and closes it; the tools
await that work, and the event loop goes on reading requests meanwhile.

Dreaming: started with a consolidation provider (``--llm MODEL`` or
``--provider module:factory``), the server dreams on its own once enough
turns wait (``--dream-after``, 20) and the agent has made no call for a while
(``--dream-idle``, 30 seconds). The dream runs on the memory's thread, one
consolidation batch at a time, and a batch is started only while no tool
call is in flight: a call that arrives meanwhile waits for the batch at
hand at most, and the rest of the dream waits for the next idle spell.
Without a provider, dreaming stays with the host, and ``status`` reports the
backlog. An embedding provider (``--embedder``) embeds turns and queries.
"""

import asyncio
import contextlib
import dataclasses
import functools
import signal
import sys
import threading
import time
import traceback
from typing import Annotated, Any, AsyncIterator, Awaitable, Callable, Literal, Optional, TypeVar, Union, cast

from mcp.server.mcpserver import MCPServer
from mcp.server.mcpserver import exceptions as sdk
from pydantic import Field, StrictFloat, StrictInt, StrictStr, ValidationError

import tarnu
from tarnu_tools import mcp_http, memory_open
from tarnu_tools.aio import AsyncMemory, opening_options
from tarnu_tools.errors import BadTime, TimeOutOfRange, ToolError
from tarnu_tools.mcp_wire import guarded_stdio
from tarnu_tools.status import read_status
from tarnu_tools.times import format_time, parse_time

DEFAULT_SESSION = "mcp"
# A recall answer is read by a model: more than this many hits floods its
# context without helping it.
MAX_RECALL_RESULTS = 100

INSTRUCTIONS = """\
Long-term memory for this conversation and earlier ones. Store what is worth
keeping with `remember`, look things up with `recall` before answering from
memory, read a whole conversation with `list_session`, and see what has been
distilled from the turns with `knowledge`. Times are Unix seconds or ISO 8601
text (2024-05-01T12:00:00Z); times without a zone are UTC."""

# Strict types throughout: a JSON true is no 1 and a "5" no 5. The SDK's own
# validation would otherwise turn them into numbers before any check of ours.
TimeValue = Union[StrictInt, StrictStr]
NodeKind = Literal["episode", "semantic", "preference", "category"]
_TIME_HELP = "Unix seconds, or ISO 8601 text such as 2024-05-01T12:00:00Z (UTC when no zone is given)"
# The time parameters of the tools, each described for the model.
Said = Annotated[Optional[TimeValue], Field(description=f"When the turn was said: {_TIME_HELP}. Default: now.")]
Since = Annotated[Optional[TimeValue], Field(description=f"Only turns at or after this time: {_TIME_HELP}.")]
Until = Annotated[Optional[TimeValue], Field(description=f"Only turns at or before this time: {_TIME_HELP}.")]
Before = Annotated[Optional[TimeValue], Field(description=f"Delete every turn from before this time: {_TIME_HELP}.")]


def _argument_time(value: TimeValue, name: str) -> int:
    """Unix seconds from the argument `name` (see times.parse_time); a
    ToolError naming the argument otherwise."""
    if isinstance(value, bool):
        raise ToolError(f"{name}: expected a time, got a boolean")
    try:
        return parse_time(value, end_of_day=False)
    except TimeOutOfRange as e:
        raise ToolError(f"{name}: {e}") from None
    except BadTime:
        text = str(value)
        shown = repr(text) if len(text) <= 40 else repr(text[:40]) + "..."
        raise ToolError(f"{name}: {shown} is not a time; give {_TIME_HELP}") from None


def _timed(timestamp: int) -> dict[str, Any]:
    return {"time": format_time(timestamp), "timestamp": timestamp}


def _turn(episode: tarnu.PyEpisode) -> dict[str, Any]:
    return {
        "id": episode.id,
        "text": episode.content,
        "role": episode.role,
        "session": episode.session_id,
        **_timed(episode.timestamp),
    }


def _purged(report: tarnu.PyPurgeReport) -> dict[str, Any]:
    return {
        "deleted": {
            "turns": report.episodes_deleted,
            "knowledge": report.nodes_deleted,
            "links": report.links_deleted,
            "vectors": report.embeddings_deleted,
        }
    }


_T = TypeVar("_T")


class MemoryWorkFailed(Exception):
    """An unforeseen failure of engine work, carrying its traceback as text.
    The server logs it; the model is told only that the tool failed."""


def open_memory(path: str, key_file: Optional[str], embedder: Any = None, consolidator: Any = None) -> AsyncMemory:
    """The memory at `path` (a ToolError when it cannot be opened) with the
    providers given installed, on a thread of its own."""
    return AsyncMemory.opened_by(_open, path, key_file, embedder, consolidator)


def _open(path: str, key_file: Optional[str], embedder: Any, consolidator: Any) -> tarnu.Tarnu:
    memory = memory_open.open_memory(path, key_file, prompt=False, **opening_options({}))
    if embedder is not None:
        memory.set_embedding_provider(embedder)
    if consolidator is not None:
        memory.set_consolidation_provider(consolidator)
    return memory


async def on_memory(memory: AsyncMemory, work: Callable[..., _T], *args: Any) -> _T:
    """`work(memory, *args)` on the memory's thread. A refusal from the engine
    becomes a ToolError carrying its message to the model; any other failure
    a MemoryWorkFailed with its traceback."""
    return await memory.run(_guarded, work, *args)


def _guarded(memory: tarnu.Tarnu, work: Callable[..., _T], *args: Any) -> _T:
    try:
        return work(memory, *args)
    except (ToolError, ValueError, TypeError, OverflowError, RuntimeError) as e:
        message, expected = str(e), True
    except BaseException as e:
        message, expected = "".join(traceback.format_exception(type(e), e, e.__traceback__)), False
    # Raised out here, holding nothing of the original exception: its
    # frames (or an AttributeError's object) hold the memory.
    if expected:
        raise ToolError(message)
    raise MemoryWorkFailed(message)


# The engine work of each tool, run on the memory's thread.


def _remember(memory: tarnu.Tarnu, text: str, role: str, session: str, when: int) -> dict[str, Any]:
    episode_id = memory.store_episode(tarnu.PyNewEpisode(text, role, session, when))
    return {"id": episode_id, "text": text, "role": role, "session": session, **_timed(when)}


def _recall(memory: tarnu.Tarnu, query: tarnu.PyQuery) -> dict[str, Any]:
    results = []
    for hit in memory.query(query):
        result: dict[str, Any] = {
            "text": hit.content, "score": round(hit.score, 4), "kind": hit.node_type, "id": hit.node_id
        }
        if hit.role is not None:
            result["role"] = hit.role
        # A hit names no session; the stored turn does.
        if hit.node_type == "episode":
            episode = memory.episode(hit.node_id)
            if episode is not None:
                result["session"] = episode.session_id
        result.update(_timed(hit.timestamp))
        results.append(result)
    # Nothing found under a session filter is most often a misspelt session.
    if not results and query.session_id is not None and not memory.episodes_by_session(query.session_id):
        raise ToolError(f"no session {query.session_id!r} in this memory")
    return {"results": results}


def _list_session(memory: tarnu.Tarnu, session_id: str) -> dict[str, Any]:
    turns = memory.episodes_by_session(session_id)
    if not turns:
        raise ToolError(f"no session {session_id!r} in this memory")
    return {"session": session_id, "turns": [_turn(t) for t in turns]}


def _node(node: tarnu.PySemanticNode) -> dict[str, Any]:
    result: dict[str, Any] = {
        "id": node.id,
        "text": node.content,
        "kind": node.node_type,
        "confidence": round(node.confidence, 4),
        "corroborations": node.corroboration_count,
        "source_turns": list(node.source_episodes),
        **_timed(node.created_at),
    }
    # Only a replaced node says by which one, and when.
    if node.superseded_by is not None:
        result["superseded_by"] = node.superseded_by
    if node.superseded_at is not None:
        result["superseded_at"] = format_time(node.superseded_at)
    return result


def _knowledge(memory: tarnu.Tarnu, wanted: tarnu.PyKnowledgeFilter) -> dict[str, Any]:
    return {"knowledge": [_node(n) for n in memory.knowledge(wanted)]}


def _history(memory: tarnu.Tarnu, node_id: int) -> dict[str, Any]:
    chain = memory.knowledge_history(node_id)
    if not chain:
        raise ToolError(f"no knowledge with id {node_id} in this memory")
    return {"history": [_node(n) for n in chain]}


def _forget(
    memory: tarnu.Tarnu, session_id: Optional[str], before: Optional[int], episode_id: Optional[int]
) -> dict[str, Any]:
    if before is not None:
        return _purged(memory.purge_by_age(before))
    if session_id is not None:
        report = memory.delete_session(session_id)
        if report.episodes_deleted == 0:
            raise ToolError(f"no session {session_id!r} in this memory")
        return _purged(report)
    assert episode_id is not None, "forget checks that one selector is given"
    report = memory.delete_episode(episode_id)
    if report.episodes_deleted == 0:
        raise ToolError(f"no turn with id {episode_id} in this memory")
    return _purged(report)


def _status(memory: tarnu.Tarnu) -> dict[str, Any]:
    # The counts under the names the model reads, in the order it reads them.
    view = read_status(memory)
    return {
        "turns": view["episode_count"],
        "knowledge": view["semantic_node_count"],
        "preferences": view["preference_count"],
        "impressions": view["impression_count"],
        "categories": view["category_count"],
        "links": view["link_count"],
        "vectors": view["embedding_count"],
        "turns_not_yet_dreamed": view["consolidation_backlog"],
    }


def _neighbors(memory: tarnu.Tarnu, node_type: NodeKind, node_id: int, depth: int) -> dict[str, Any]:
    if memory.node_content(node_type, node_id) is None:
        raise ToolError(f"no {node_type} with id {node_id} in this memory")
    return {
        "neighbors": [
            {
                "kind": kind,
                "id": nid,
                "weight": round(weight, 4),
                "preview": memory.node_content(cast(NodeKind, kind), nid),
            }
            for kind, nid, weight in memory.neighbors(node_type, node_id, depth)
        ]
    }


@dataclasses.dataclass(frozen=True)
class Dreaming:
    """When the server dreams on its own: once `after_turns` turns wait to
    be dreamt over and no call came for `idle_seconds`."""

    after_turns: int = 20
    idle_seconds: float = 30.0


class Activity:
    """The calls in flight and the turns stored, which tell the dreamer
    when the agent is idle and whether there is enough to dream over; and
    the last dream, for `status`."""

    def __init__(self) -> None:
        self.in_flight = 0
        self.last_call = time.monotonic()
        self.waiting_turns = 0
        self.last_dream: Optional[dict[str, Any]] = None
        self._changed: Optional[asyncio.Event] = None

    def _notify(self) -> None:
        if self._changed is not None:
            self._changed.set()

    def call_started(self) -> None:
        self.in_flight += 1
        self._notify()

    def call_finished(self) -> None:
        self.in_flight -= 1
        self.last_call = time.monotonic()
        self._notify()

    def turn_stored(self) -> None:
        self.waiting_turns += 1
        self._notify()

    async def dream_when_idle(self, memory: AsyncMemory, dreaming: Dreaming) -> None:
        """Runs until cancelled: waits for enough turns and an idle spell,
        then dreams."""
        self._changed = asyncio.Event()
        self.waiting_turns = await on_memory(memory, tarnu.Tarnu.consolidation_backlog)
        while True:
            due = self._due_in(dreaming)
            if due is not None and due <= 0:
                await self._dream(memory)
                continue
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), due)
            except asyncio.TimeoutError:
                pass

    def _due_in(self, dreaming: Dreaming) -> Optional[float]:
        """Seconds until a dream is due; None while nothing can make it due
        but a change (too few turns, a call in flight)."""
        if self.waiting_turns < dreaming.after_turns or self.in_flight:
            return None
        return self.last_call + dreaming.idle_seconds - time.monotonic()

    async def _dream(self, memory: AsyncMemory) -> None:
        try:
            await on_memory(memory, self._dream_here)
        except (ToolError, MemoryWorkFailed) as e:  # the memory itself failed: said, and tried again later
            print(f"tarnu mcp: dream failed: {e}", file=sys.stderr, flush=True)
        # The next dream, of what is left (cut short by a call, passed over,
        # or failed) or of new turns, waits for another idle spell.
        self.last_call = time.monotonic()

    def _dream_here(self, memory: tarnu.Tarnu) -> None:
        """One dream, on the memory's thread, as one piece of work: a call
        that comes meanwhile is answered after it, and so sees its report.
        A batch is started only while no call is in flight, so a call that
        comes ends the dream after the batch at hand."""
        turns = knowledge = 0
        finished = False
        problem = None
        try:
            while not self.in_flight:
                report = memory.consolidate(max_batches=1)
                turns += report.episodes_processed
                knowledge += report.nodes_created
                if report.episodes_processed == 0:
                    finished = True
                    # Decay and forgetting once per dream, not once per batch.
                    memory.dream(max_batches=0)
                    break
        except Exception as e:  # the provider failed (a model that is down, say): reported, tried again later
            problem = " ".join(str(e).split()) or type(e).__name__
            print(f"tarnu mcp: dream failed: {problem}", file=sys.stderr, flush=True)
        self.waiting_turns = memory.consolidation_backlog()
        self.last_dream = {"turns": turns, "knowledge": knowledge, "finished": finished, **_timed(int(time.time()))}
        if problem is not None:
            self.last_dream["error"] = problem


def _argument_problem(errors: list[Any]) -> str:
    """One line naming each argument the SDK's validation refused, and why."""
    reasons: dict[str, list[str]] = {}
    for error in errors:
        location = [str(part) for part in error.get("loc", ())]
        name = location[0] if location else "arguments"
        reason = str(error.get("msg", "invalid")).replace("Input should be ", "")
        if reason not in reasons.setdefault(name, []):
            reasons[name].append(reason)
    return "; ".join(f"{name}: expected {' or '.join(found)}".replace("expected Field required", "missing")
                     for name, found in reasons.items())


class _Server(MCPServer):
    """The SDK's server, with refused arguments reported to the model in one
    line that names them, instead of the validation library's listing."""

    async def call_tool(self, name: str, arguments: dict[str, Any], context: Any = None) -> Any:
        try:
            return await super().call_tool(name, arguments, context)
        except sdk.ToolError as e:
            if not isinstance(e.__cause__, ValidationError):
                raise
            raise sdk.ToolError(f"{name}: {_argument_problem(e.__cause__.errors())}") from e.__cause__


_Tool = TypeVar("_Tool", bound=Callable[..., Awaitable[dict[str, Any]]])


def _reported(tool: _Tool) -> _Tool:
    """`tool` with its ToolError handed on as the SDK's: the SDK reports its
    own ToolError to the model, and takes any other exception for a crash,
    which the model is told nothing about."""

    @functools.wraps(tool)
    async def reported(*args: Any, **kwargs: Any) -> dict[str, Any]:
        try:
            return await tool(*args, **kwargs)
        except ToolError as e:
            raise sdk.ToolError(str(e)) from e

    return cast(_Tool, reported)


def _tracked(tool: _Tool, activity: Activity) -> _Tool:
    """`tool`, counted as a call in flight while it runs."""

    @functools.wraps(tool)
    async def tracked(*args: Any, **kwargs: Any) -> dict[str, Any]:
        activity.call_started()
        try:
            return await tool(*args, **kwargs)
        finally:
            activity.call_finished()

    return cast(_Tool, tracked)


def build_server(memory: AsyncMemory, activity: Optional[Activity] = None) -> MCPServer:
    """An MCP server whose tools work on the memory `memory` holds open,
    telling `activity` of every call and stored turn."""
    server = _Server("tarnu", instructions=INSTRUCTIONS, version=_version(), log_level="WARNING")
    seen = Activity() if activity is None else activity

    def tool(function: _Tool) -> _Tool:
        # Registered under the function's own name, described by its
        # docstring and signature, which _reported and _tracked keep.
        server.tool()(_reported(_tracked(function, seen)))
        return function

    @tool
    async def remember(
        text: Annotated[StrictStr, Field(description="What to remember: one turn of the conversation, in full.")],
        session_id: Annotated[
            Optional[StrictStr], Field(description=f"The conversation the turn belongs to (default {DEFAULT_SESSION!r}).")
        ] = None,
        timestamp: Said = None,
        role: Annotated[Literal["user", "assistant", "system"], Field(description="Who said it.")] = "user",
    ) -> dict[str, Any]:
        """Store one conversation turn in long-term memory. Returns the stored
        turn with its id (use the id with `forget` or `neighbors`)."""
        session = DEFAULT_SESSION if session_id is None else session_id
        when = int(time.time()) if timestamp is None else _argument_time(timestamp, "timestamp")
        stored = await on_memory(memory, _remember, text, role, session, when)
        seen.turn_stored()
        return stored

    @tool
    async def recall(
        query: Annotated[StrictStr, Field(description="What to look for, in plain words.")],
        max_results: Annotated[
            StrictInt, Field(ge=1, le=MAX_RECALL_RESULTS, description="How many memories to return at most.")
        ] = 5,
        session_id: Annotated[Optional[StrictStr], Field(description="Only turns of this conversation.")] = None,
        since: Since = None,
        until: Until = None,
    ) -> dict[str, Any]:
        """Search long-term memory: past turns and the knowledge distilled from
        them, best match first. Each result has its text, a relevance score, its
        kind ("episode" for a stored turn, "semantic" for distilled knowledge),
        its id and its time."""
        try:
            q = tarnu.PyQuery(
                query,
                max_results,
                session_id=session_id,
                since=None if since is None else _argument_time(since, "since"),
                until=None if until is None else _argument_time(until, "until"),
            )
        except (ValueError, TypeError, OverflowError) as e:
            raise ToolError(str(e)) from e
        return await on_memory(memory, _recall, q)

    @tool
    async def list_session(
        session_id: Annotated[StrictStr, Field(description="The conversation to read.")],
    ) -> dict[str, Any]:
        """Every stored turn of one conversation, oldest first."""
        return await on_memory(memory, _list_session, session_id)

    @tool
    async def knowledge(
        node_type: Annotated[
            Optional[Literal["fact", "relationship", "event", "concept"]],
            Field(description="Only knowledge of this kind."),
        ] = None,
        min_confidence: Annotated[
            Optional[Union[StrictInt, StrictFloat]], Field(ge=0.0, le=1.0, description="Only knowledge at least this confident (0 to 1).")
        ] = None,
        limit: Annotated[Optional[StrictInt], Field(ge=1, description="How many items at most.")] = None,
        history: Annotated[
            Optional[StrictInt],
            Field(description="A knowledge id: return the knowledge it replaced, oldest first, then itself, "
                              "instead of the listing."),
        ] = None,
    ) -> dict[str, Any]:
        """What the memory has distilled from the stored turns (facts,
        relationships, events, concepts), most confident first. It grows when
        the host dreams over the memory. Knowledge that a later turn
        contradicted is replaced and no longer listed; give `history` to see
        what one item replaced: each replaced item carries `superseded_by`
        (the id of the item that replaced it) and `superseded_at`."""
        if history is not None:
            if (node_type, min_confidence, limit) != (None, None, None):
                raise ToolError("history takes no node_type, min_confidence or limit")
            return await on_memory(memory, _history, history)
        try:
            wanted = tarnu.PyKnowledgeFilter(node_type, min_confidence, limit)
        except (ValueError, TypeError, OverflowError) as e:
            raise ToolError(str(e)) from e
        return await on_memory(memory, _knowledge, wanted)

    @tool
    async def forget(
        session_id: Annotated[Optional[StrictStr], Field(description="Delete every turn of this conversation.")] = None,
        older_than: Before = None,
        episode_id: Annotated[Optional[StrictInt], Field(description="Delete the one turn with this id.")] = None,
    ) -> dict[str, Any]:
        """Delete turns from memory for good, with everything derived from them
        alone. Give exactly one of session_id, older_than or episode_id.
        Returns how much was deleted."""
        given = [
            name
            for name, value in (("session_id", session_id), ("older_than", older_than), ("episode_id", episode_id))
            if value is not None
        ]
        if len(given) != 1:
            got = f" (got {', '.join(given)})" if given else ""
            raise ToolError(f"give exactly one of session_id, older_than or episode_id{got}")
        before = None if older_than is None else _argument_time(older_than, "older_than")
        return await on_memory(memory, _forget, session_id, before, episode_id)

    @tool
    async def status() -> dict[str, Any]:
        """How much the memory holds, how many stored turns still wait to be
        dreamt over, and the last dream this server ran on its own (null
        when none has run: the server dreams only when started with a
        language model)."""
        return {**await on_memory(memory, _status), "last_dream": seen.last_dream}

    @tool
    async def neighbors(
        node_type: Annotated[
            NodeKind,
            Field(description='The kind of the item: "episode" for a stored turn, "semantic" for knowledge.'),
        ],
        node_id: Annotated[StrictInt, Field(description="The item's id, as recall, remember or knowledge gave it.")],
        depth: Annotated[StrictInt, Field(ge=1, description="How many links away to look.")] = 1,
    ) -> dict[str, Any]:
        """The items linked to one item in the memory's association graph,
        strongest first, each with a short preview of its text."""
        return await on_memory(memory, _neighbors, node_type, node_id, depth)

    return server


def _version() -> str:
    from tarnu_tools import __version__

    return __version__


@contextlib.asynccontextmanager
async def _dreamer(memory: AsyncMemory, activity: Activity, dreaming: Optional[Dreaming]) -> AsyncIterator[None]:
    """Dreams as `dreaming` says while the block runs (not at all without it)."""
    dreamer = None if dreaming is None else asyncio.create_task(activity.dream_when_idle(memory, dreaming))
    try:
        yield
    finally:
        if dreamer is not None:
            dreamer.cancel()
            try:
                await dreamer
            except asyncio.CancelledError:
                pass
            except Exception as e:  # the dreamer's own failure, reported once the clients are gone
                print(f"tarnu mcp: the dreamer stopped: {type(e).__name__}: {e}", file=sys.stderr, flush=True)


async def _serve_stdio(memory: AsyncMemory, dreaming: Optional[Dreaming]) -> None:
    activity = Activity()
    server = build_server(memory, activity)
    async with _dreamer(memory, activity, dreaming):
        # The SDK's own loop over the guarded streams (see mcp_wire).
        async with guarded_stdio() as (read_stream, write_stream):
            lowlevel = server._lowlevel_server
            await lowlevel.run(read_stream, write_stream, lowlevel.create_initialization_options())


@dataclasses.dataclass(frozen=True)
class Http:
    """Serving over Streamable HTTP at `address`, every request carrying
    `token` (see mcp_http)."""

    address: mcp_http.Address
    token: str = dataclasses.field(repr=False)


async def _serve_http(memory: AsyncMemory, dreaming: Optional[Dreaming], http: Http) -> None:
    import uvicorn

    activity = Activity()
    server = build_server(memory, activity)
    # The SDK's Streamable HTTP transport, a session per client; each call
    # goes to the one memory, answered in the order the calls came.
    app = mcp_http.BearerGate(
        server.streamable_http_app(streamable_http_path=mcp_http.PATH, host=http.address.host), http.token
    )
    sock = mcp_http.bind(http.address)
    config = uvicorn.Config(app, log_level="warning", access_log=False, ws="none", lifespan="on",
                            timeout_graceful_shutdown=5)
    port = sock.getsockname()[1]
    async with _dreamer(memory, activity, dreaming):
        # The address with the port bound, for a client told port 0.
        print(f"tarnu mcp: serving {http.address.url(port)}", file=sys.stderr, flush=True)
        await uvicorn.Server(config).serve(sockets=[sock])


async def _serve(memory: AsyncMemory, dreaming: Optional[Dreaming], http: Optional[Http]) -> None:
    if http is None:
        await _serve_stdio(memory, dreaming)
    else:
        await _serve_http(memory, dreaming, http)


def _exit_on_signal(signum: int, _frame: Any) -> None:
    raise SystemExit(128 + signum)


def serve(path: str, key_file: Optional[str] = None, *, embedder: Any = None, consolidator: Any = None,
          dreaming: Dreaming = Dreaming(), http: Optional[Http] = None) -> int:
    """Serves the memory at `path` over stdin and stdout until the client
    closes them, or with `http` over HTTP until interrupted; returns the exit
    status. A memory that cannot be opened (no key, a wrong one) raises a
    ToolError before anything is served. With a `consolidator`, the server
    dreams on its own as `dreaming` says."""
    memory = open_memory(path, key_file, embedder, consolidator)
    if threading.current_thread() is threading.main_thread():
        # A terminated server closes its memory too (the HTTP server hands
        # the signal on here once its clients are let go).
        signal.signal(signal.SIGTERM, _exit_on_signal)
    try:
        asyncio.run(_serve(memory, dreaming if consolidator is not None else None, http))
    except KeyboardInterrupt:
        return 130
    finally:
        # Here, not in the served loop, which an interrupt may leave early.
        asyncio.run(memory.close())
    return 0
