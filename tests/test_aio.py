"""AsyncMemory: a memory's methods as coroutines, on a thread of the memory's own."""

import asyncio
import gc
import inspect
import sys
import threading

import pytest

import tarnu
from tarnu_tools.aio import AsyncMemory, supports_check_same_thread

# A bound on every wait, never a pause: a stall shows as a timeout.
TIMEOUT = 30
MAY_1 = 1714521600


def memory_threads():
    return [t for t in threading.enumerate() if t.name.startswith("tarnu-memory")]


@pytest.fixture
def unraisable(monkeypatch):
    """What was reported as unraisable meanwhile, as a memory dropped on
    the wrong thread is."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


def turn(text, i=0, session="s"):
    return tarnu.PyNewEpisode(text, "user", session, MAY_1 + i)


def test_every_method_of_a_memory_is_a_coroutine():
    public = {name for name in dir(tarnu.Tarnu) if not name.startswith("_")}
    missing = sorted(name for name in public - {"in_memory", "open_encrypted"}
                     if not inspect.iscoroutinefunction(getattr(AsyncMemory, name, None)))
    assert missing == []
    assert inspect.iscoroutinefunction(AsyncMemory.close)


def test_the_loop_runs_on_while_a_hundred_queries_wait(unraisable):
    words = [f"word{i}x" for i in range(100)]

    async def main():
        async with AsyncMemory.in_memory() as memory:
            ids = await memory.store_episodes([turn(f"a note about {w}", i) for i, w in enumerate(words)])
            busy = threading.Event()
            release = threading.Event()
            # The memory's thread is held busy, so the queries queue behind it.
            held = asyncio.ensure_future(memory.run(lambda m: (busy.set(), release.wait(TIMEOUT))))
            queries = [asyncio.ensure_future(memory.query(tarnu.PyQuery(w, 1, learn=False))) for w in words]
            await asyncio.get_running_loop().run_in_executor(None, busy.wait, TIMEOUT)

            ticks = 0
            ticked = asyncio.Event()

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1
                    if ticks == 10:
                        ticked.set()

            ticking = asyncio.create_task(ticker())
            # Ten ticks while every query waits: the loop is not held up.
            await asyncio.wait_for(ticked.wait(), TIMEOUT)
            assert not any(q.done() for q in queries)
            release.set()
            answers = await asyncio.wait_for(asyncio.gather(*queries), TIMEOUT)
            ticking.cancel()
            await held
        return ids, answers

    ids, answers = asyncio.run(main())
    assert [[hit.node_id for hit in hits] for hits in answers] == [[i] for i in ids]
    assert unraisable == []


def test_calls_are_answered_in_the_order_they_were_made():
    async def main():
        async with AsyncMemory.in_memory() as memory:
            calls = []
            for i in range(60):
                if i % 3 == 2:
                    calls.append(memory.episodes_by_session("s"))
                else:
                    calls.append(memory.store_episode(turn(f"turn {i}", i)))
            return await asyncio.gather(*calls)

    answers = asyncio.run(main())
    counts = [len(a) for i, a in enumerate(answers) if i % 3 == 2]
    # Each listing sees exactly the turns stored by the calls made before it.
    assert counts == [2 * k for k in range(1, 21)]


def test_async_with_closes_the_memory_on_its_own_thread(db_path, unraisable):
    async def main():
        async with AsyncMemory(db_path) as memory:
            await memory.store_episode(turn("kept"))
            assert memory_threads()
        assert memory.closed
        with pytest.raises(RuntimeError, match="closed"):
            await memory.status()
        await memory.close()  # again: nothing

        # A call made before the close is answered; both closes wait for it.
        memory = AsyncMemory(db_path)
        stored = asyncio.ensure_future(memory.store_episode(turn("last", 1)))
        first, second = asyncio.ensure_future(memory.close()), asyncio.ensure_future(memory.close())
        await asyncio.wait_for(second, TIMEOUT)
        assert stored.done() and not first.cancelled()
        await first

    asyncio.run(main())
    assert memory_threads() == []
    gc.collect()
    assert unraisable == []
    with tarnu.Tarnu(db_path) as again:
        assert [e.content for e in again.episodes_by_session("s")] == ["kept", "last"]


def test_a_memory_never_closed_is_still_dropped_on_its_own_thread(db_path, unraisable):
    memory = AsyncMemory(db_path)
    thread, = memory_threads()
    del memory
    gc.collect()
    thread.join(TIMEOUT)
    assert not thread.is_alive()
    assert unraisable == []


FAILURES = [
    ("episodes_by_session", (3,), TypeError),
    ("query", (tarnu.PyQuery("x", since=MAY_1 + 10, until=MAY_1),), ValueError),
    ("store_episode", (tarnu.PyNewEpisode("x", "narrator", "s", MAY_1),), ValueError),
    ("run", (lambda m: m.no_such_method(),), AttributeError),
    ("run", (lambda m: 1 / 0,), ZeroDivisionError),
]


@pytest.mark.parametrize("method, args, error", FAILURES, ids=[f"{m}-{e.__name__}" for m, _, e in FAILURES])
def test_a_failure_is_raised_as_the_same_exception_and_the_memory_goes_on(method, args, error, unraisable):
    with tarnu.Tarnu.in_memory() as plain:
        with pytest.raises(error) as expected:
            (args[0](plain) if method == "run" else getattr(plain, method)(*args))

    async def main():
        async with AsyncMemory.in_memory() as memory:
            with pytest.raises(error) as raised:
                await getattr(memory, method)(*args)
            await memory.store_episode(turn("after"))
            return raised.value, len(await memory.episodes_by_session("s"))

    # Kept past the close: it must not keep the memory alive.
    kept, stored = asyncio.run(main())
    assert (str(kept), stored) == (str(expected.value), 1)
    del kept
    gc.collect()
    assert unraisable == []


@pytest.mark.parametrize("opening, error", [
    (lambda tmp: AsyncMemory(str(tmp)), RuntimeError),  # a directory
    (lambda tmp: AsyncMemory.open_encrypted(str(tmp / "plain.db"), "a key"), tarnu.WrongKeyError),
    (lambda tmp: AsyncMemory.in_memory(no_such_option=1), TypeError),
], ids=["directory", "wrong-key", "bad-option"])
def test_a_memory_that_cannot_be_opened_raises_as_tarnu_does_and_leaves_no_thread(tmp_path, opening, error):
    with tarnu.Tarnu(str(tmp_path / "plain.db")) as plain:
        plain.store_episode(turn("plain"))
    with pytest.raises(error):
        opening(tmp_path)
    for thread in memory_threads():
        thread.join(TIMEOUT)
    assert memory_threads() == []


def test_an_encrypted_memory_opens_with_its_key(db_path):
    async def main():
        async with AsyncMemory.open_encrypted(db_path, "the key", link_turns=True) as memory:
            await memory.store_episode(turn("secret"))

    asyncio.run(main())
    with pytest.raises(tarnu.WrongKeyError):
        tarnu.Tarnu.open_encrypted(db_path, "another key")
    with tarnu.Tarnu.open_encrypted(db_path, "the key") as memory:
        assert [e.content for e in memory.episodes_by_session("s")] == ["secret"]


@pytest.mark.skipif(not supports_check_same_thread(), reason="the module has no check_same_thread")
def test_the_memory_is_opened_for_any_thread_where_the_module_allows_it(db_path):
    async def main():
        async with AsyncMemory(db_path) as memory:
            await memory.store_episode(turn("shared"))
            inner = await memory.run(lambda m: m)
            # Called from the loop's thread, not the memory's own.
            assert [e.content for e in inner.episodes_by_session("s")] == ["shared"]
        # Closed with the AsyncMemory, though a reference is left here.
        with pytest.raises(RuntimeError, match="closed"):
            inner.status()

    asyncio.run(main())
