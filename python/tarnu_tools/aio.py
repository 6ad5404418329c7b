"""A memory for asyncio hosts: every method of ``tarnu.Tarnu`` as a coroutine.

    async with AsyncMemory("memory.db") as memory:
        await memory.store_episode(tarnu.PyNewEpisode("hello", "user", "s", 0))
        hits = await memory.query(tarnu.PyQuery("hello"))

One thread of the memory's own opens it, runs every call in the order the
calls were made, and closes it; a coroutine awaits its call without holding
up the event loop. Since the memory is only ever used on that thread, this
works whether or not the module lets other threads use a memory
(``check_same_thread``); where it does, the memory is opened with
``check_same_thread=False``, so that one dropped elsewhere still closes.

Several calls that must see the memory together (no call of another task in
between) go in one function given to `AsyncMemory.run`. Callbacks (a
provider, a ``progress`` function) run on the memory's thread.
"""

from __future__ import annotations

import asyncio
import functools
import inspect
import sys
import weakref
from concurrent.futures import Future, ThreadPoolExecutor
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Coroutine, Optional, TypeVar

import tarnu

if TYPE_CHECKING:
    # Named in annotations only, which are never evaluated: Python 3.9 has
    # neither.
    from typing import Concatenate, ParamSpec

    _P = ParamSpec("_P")

__all__ = ["AsyncMemory", "opening_options", "supports_check_same_thread"]

_R = TypeVar("_R")


@functools.cache
def supports_check_same_thread() -> bool:
    """Whether this build of the module takes ``check_same_thread``."""
    try:
        return "check_same_thread" in inspect.signature(tarnu.Tarnu.in_memory).parameters
    except (TypeError, ValueError):  # no signature to read
        return False


def opening_options(options: dict[str, Any]) -> dict[str, Any]:
    """`options` for opening a Tarnu that AsyncMemory serves: with
    ``check_same_thread=False`` where the module takes it."""
    if supports_check_same_thread():
        return {"check_same_thread": False, **options}
    return options


def _without_frames(error: BaseException) -> None:
    """Drops the tracebacks of `error` and of the exceptions it carries: their
    frames hold the memory, which would otherwise live on with the exception
    and be dropped wherever the exception is, not on the memory's thread."""
    seen: set[int] = set()
    pending: list[Optional[BaseException]] = [error]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        current.__traceback__ = None
        if isinstance(current, AttributeError):
            current.obj = None  # may be the memory itself
        pending += [current.__cause__, current.__context__]
        if sys.version_info >= (3, 11) and isinstance(current, BaseExceptionGroup):
            pending += current.exceptions


class _Slot:
    """Where the open memory is held: only the memory's thread sets or
    clears it, so the last reference to the memory goes on that thread."""

    def __init__(self) -> None:
        self.memory: Optional[tarnu.Tarnu] = None
        self.closed = False

    def clear(self) -> None:
        memory, self.memory = self.memory, None
        self.closed = True
        if memory is not None:
            close = getattr(memory, "close", None)
            if close is not None:
                close()
            del memory  # the last reference, here


def _drop_unclosed(executor: ThreadPoolExecutor, slot: _Slot) -> None:
    """An AsyncMemory freed without being closed: its memory is still
    dropped on its own thread, and the thread ends."""
    try:
        executor.submit(slot.clear)
    except RuntimeError:  # the executor already shut down (interpreter exit)
        return
    executor.shutdown(wait=False)


def _coroutine(
    method: Callable[Concatenate[tarnu.Tarnu, _P], _R],
) -> Callable[Concatenate[AsyncMemory, _P], Coroutine[Any, Any, _R]]:
    """The coroutine method of AsyncMemory that runs `method` on the memory's
    thread, with its name, signature and documentation."""

    async def call(self: AsyncMemory, /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        return await self.run(method, *args, **kwargs)

    functools.update_wrapper(call, method)
    call.__qualname__ = f"AsyncMemory.{method.__name__}"
    return call


class AsyncMemory:
    """A memory (``tarnu.Tarnu``) whose methods are coroutines, run in order on
    a thread of its own. ``AsyncMemory(path, **options)`` opens the memory at
    `path` as ``tarnu.Tarnu(path, **options)`` would, and raises what it
    would; construction waits for the opening, which is quick."""

    def __init__(self, path: str, **options: Any) -> None:
        self._start(tarnu.Tarnu, path, **opening_options(options))

    @classmethod
    def open_encrypted(cls, path: str, key: str, **options: Any) -> AsyncMemory:
        """The memory at `path`, encrypted with the passphrase `key`, as
        ``tarnu.Tarnu.open_encrypted`` opens it."""
        return cls.opened_by(tarnu.Tarnu.open_encrypted, path, key, **opening_options(options))

    @classmethod
    def in_memory(cls, **options: Any) -> AsyncMemory:
        """A new memory held in RAM, as ``tarnu.Tarnu.in_memory`` makes it."""
        return cls.opened_by(tarnu.Tarnu.in_memory, **opening_options(options))

    @classmethod
    def opened_by(cls, opener: Callable[_P, tarnu.Tarnu], *args: _P.args, **kwargs: _P.kwargs) -> AsyncMemory:
        """The memory `opener(*args, **kwargs)` returns, called on the
        memory's own thread (a function that opens and sets providers, say)."""
        memory = cls.__new__(cls)
        memory._start(opener, *args, **kwargs)
        return memory

    def _start(self, opener: Callable[..., tarnu.Tarnu], *args: Any, **kwargs: Any) -> None:
        self._executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tarnu-memory")
        self._slot = _Slot()
        self._closing = False
        self._cleared: Optional[Future[None]] = None
        self._finalizer = weakref.finalize(self, _drop_unclosed, self._executor, self._slot)
        try:
            self._executor.submit(self._open, opener, args, kwargs).result()
        except BaseException:
            self._finalizer()
            raise

    def _open(self, opener: Callable[..., tarnu.Tarnu], args: Any, kwargs: Any) -> None:
        try:
            self._slot.memory = opener(*args, **kwargs)
        except BaseException as e:
            error = e
        else:
            return
        _without_frames(error)
        raise error

    async def run(self, work: Callable[Concatenate[tarnu.Tarnu, _P], _R], *args: _P.args, **kwargs: _P.kwargs) -> _R:
        """`work(memory, *args, **kwargs)` on the memory's thread, after the
        calls made before it and before those made after. What `work`
        raises is raised here, without its traceback on that thread."""
        if self._closing:
            raise RuntimeError("the memory is closed")
        return await asyncio.wrap_future(self._executor.submit(self._call, work, args, kwargs))

    def _call(self, work: Callable[..., _R], args: Any, kwargs: Any) -> _R:
        memory = self._slot.memory
        if memory is None:
            raise RuntimeError("the memory is closed")
        try:
            return work(memory, *args, **kwargs)
        except BaseException as e:
            error = e
        del memory
        _without_frames(error)
        raise error

    @property
    def closed(self) -> bool:
        return self._closing

    async def close(self) -> None:
        """Closes the memory on its own thread and ends the thread, once the
        calls already made are answered; every call after raises
        RuntimeError. Closing again does nothing."""
        if self._cleared is None:
            self._closing = True
            self._cleared = self._executor.submit(self._slot.clear)
        # A second close waits for the first to be done.
        await asyncio.wrap_future(self._cleared)
        self._finalizer.detach()
        await asyncio.to_thread(self._executor.shutdown)

    async def __aenter__(self) -> AsyncMemory:
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.close()

    # Every method of tarnu.Tarnu, as a coroutine (tests/test_aio.py checks
    # that none is missing).
    backup = _coroutine(tarnu.Tarnu.backup)
    categories = _coroutine(tarnu.Tarnu.categories)
    check_output_path = _coroutine(tarnu.Tarnu.check_output_path)
    consolidate = _coroutine(tarnu.Tarnu.consolidate)
    consolidation_backlog = _coroutine(tarnu.Tarnu.consolidation_backlog)
    delete_episode = _coroutine(tarnu.Tarnu.delete_episode)
    delete_session = _coroutine(tarnu.Tarnu.delete_session)
    dream = _coroutine(tarnu.Tarnu.dream)
    episode = _coroutine(tarnu.Tarnu.episode)
    episodes_by_session = _coroutine(tarnu.Tarnu.episodes_by_session)
    export = _coroutine(tarnu.Tarnu.export)
    forget = _coroutine(tarnu.Tarnu.forget)
    import_file = _coroutine(tarnu.Tarnu.import_file)
    impressions = _coroutine(tarnu.Tarnu.impressions)
    knowledge = _coroutine(tarnu.Tarnu.knowledge)
    knowledge_breakdown = _coroutine(tarnu.Tarnu.knowledge_breakdown)
    knowledge_history = _coroutine(tarnu.Tarnu.knowledge_history)
    knowledge_sources = _coroutine(tarnu.Tarnu.knowledge_sources)
    links = _coroutine(tarnu.Tarnu.links)
    neighbors = _coroutine(tarnu.Tarnu.neighbors)
    node_category = _coroutine(tarnu.Tarnu.node_category)
    node_content = _coroutine(tarnu.Tarnu.node_content)
    preferences = _coroutine(tarnu.Tarnu.preferences)
    purge_by_age = _coroutine(tarnu.Tarnu.purge_by_age)
    purge_by_weakness = _coroutine(tarnu.Tarnu.purge_by_weakness)
    query = _coroutine(tarnu.Tarnu.query)
    reembed = _coroutine(tarnu.Tarnu.reembed)
    rekey = _coroutine(tarnu.Tarnu.rekey)
    set_consolidation_provider = _coroutine(tarnu.Tarnu.set_consolidation_provider)
    set_embedding_provider = _coroutine(tarnu.Tarnu.set_embedding_provider)
    set_vector_cache_budget = _coroutine(tarnu.Tarnu.set_vector_cache_budget)
    status = _coroutine(tarnu.Tarnu.status)
    store_episode = _coroutine(tarnu.Tarnu.store_episode)
    store_episodes = _coroutine(tarnu.Tarnu.store_episodes)
    strongest_link = _coroutine(tarnu.Tarnu.strongest_link)
    subcategories = _coroutine(tarnu.Tarnu.subcategories)
    transform = _coroutine(tarnu.Tarnu.transform)
    unconsolidated_episodes = _coroutine(tarnu.Tarnu.unconsolidated_episodes)
