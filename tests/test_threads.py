"""Threads, each with its own Tarnu on one file: a call gives up the
interpreter lock while the engine works (and while it waits for SQLite's
write lock), so the other threads' Python, providers included, runs
meanwhile. Then one Tarnu opened with check_same_thread=False, shared by
many threads: one call at a time, the waiting ones without the interpreter
lock, and closed wherever it ends. Every wait here is on an event with a
generous timeout: a stall shows as a timeout (and its daemon thread does not
keep the run from ending)."""

import subprocess
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

import tarnu
from write_lock import taken_alone, write_lock_held

TIMEOUT = 60


def turn(content, session="s", at=1767000000):
    return tarnu.PyNewEpisode(content, "user", session, at)


class Vectors:
    """An embedding provider that tells `asked` when it is called."""

    def __init__(self, asked):
        self.asked = asked

    def embed(self, text):
        self.asked.set()
        return [1.0, 0.0]


def start(target):
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread


def joined(*threads):
    """Whether every thread ended within the timeout."""
    for thread in threads:
        thread.join(TIMEOUT)
    return not any(thread.is_alive() for thread in threads)


# Calls that ask the embedding provider first and then wait for the write
# lock, each with how many records it answers once the lock is free.
CALLS_THAT_WAIT = {
    "store_episodes": lambda memory: len(memory.store_episodes([turn("stored once the lock is free")])),
    # It learns from its answer: the write waits.
    "query": lambda memory: len(memory.query(tarnu.PyQuery("stored"))),
}


@pytest.mark.parametrize("call", CALLS_THAT_WAIT)
def test_python_runs_in_other_threads_while_a_call_waits_for_the_write_lock(db_path, call):
    opened, locked, embedded, computed = (threading.Event() for _ in range(4))
    outcome = {}

    def waiting_call():
        memory = tarnu.Tarnu(db_path)
        memory.store_episode(turn("stored before the lock"))
        memory.set_embedding_provider(Vectors(embedded))
        opened.set()
        if not locked.wait(TIMEOUT):
            return
        try:
            outcome["answered"] = CALLS_THAT_WAIT[call](memory)
        except Exception as error:
            outcome["error"] = repr(error)

    def compute():
        if embedded.wait(TIMEOUT):
            sum(i * i for i in range(200_000))  # pure Python, many switch intervals long
            computed.set()

    calling = start(waiting_call)
    assert opened.wait(TIMEOUT)
    with write_lock_held(db_path):
        locked.set()
        computing = start(compute)
        assert computed.wait(TIMEOUT), "a Python thread stood still while another thread's call waited"
        # The lock is still held, so the call is still waiting.
        assert outcome == {}
    calling.join(TIMEOUT)
    computing.join(TIMEOUT)
    assert outcome == {"answered": 1}


class WaitingProvider:
    """A consolidation provider whose first extract_knowledge says it is
    running (`running`), then waits until `released` (the answer of that wait
    lands in `waits`). Every batch becomes one item citing all its turns."""

    def __init__(self, running, released):
        self.running, self.released, self.waits = running, released, []

    def extract_knowledge(self, episodes):
        if not self.waits:
            self.running.set()
            self.waits.append(self.released.wait(TIMEOUT))
        return [SimpleNamespace(content="gist: " + " / ".join(e.content for e in episodes),
                                source_episodes=[e.id for e in episodes])]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def test_a_dream_provider_waits_while_another_thread_stores_twenty_turns(db_path):
    opened, running, stored = threading.Event(), threading.Event(), threading.Event()
    provider = WaitingProvider(running, stored)
    errors = []

    def dream():
        try:
            memory = tarnu.Tarnu(db_path)
            memory.store_episodes([turn(f"dreamer's turn {i}", "dreamer") for i in range(3)])
            memory.set_consolidation_provider(provider)
            if opened.wait(TIMEOUT):
                memory.dream()
        except Exception as error:
            errors.append(("dream", repr(error)))
        finally:
            running.set()  # the storing thread waits for no dream that failed early

    def store():
        try:
            memory = tarnu.Tarnu(db_path)
            opened.set()
            if running.wait(TIMEOUT):
                for i in range(20):
                    memory.store_episode(turn(f"storer's turn {i}", "storer", 1767000000 + i))
        except Exception as error:
            errors.append(("store", repr(error)))
        finally:
            stored.set()

    threads = [start(dream), start(store)]
    for thread in threads:
        thread.join(TIMEOUT * 2)
    assert errors == []
    assert provider.waits == [True], "the provider's wait ended by its timeout, not by the other thread"
    memory = tarnu.Tarnu(db_path)
    assert len(memory.episodes_by_session("storer")) == 20
    assert memory.status().semantic_node_count > 0


EXIT_DURING_A_CALL = """
import os, sys, threading, types
import tarnu

path = sys.argv[1]
embedded = threading.Event()

class Vectors:
    def embed(self, text):
        embedded.set()
        return [1.0, 0.0]

def store():
    memory = tarnu.Tarnu(path)
    memory.set_embedding_provider(Vectors())
    print("opened", flush=True)
    sys.stdin.readline()
    # Waits for the write lock, which the test gives up once the interpreter
    # finalizes: the call then ends and asks for the interpreter lock back.
    memory.store_episodes([tarnu.PyNewEpisode("stored at exit", "user", "s", 1767000000)])

class AtFinalization:
    # Dropped with the modules, while the interpreter finalizes; it holds the
    # finalization up until the test has seen the turn stored. What it calls
    # comes bound: module globals may be gone by then.
    def __del__(self, write=os.write, read=os.read):
        write(1, b"finalizing\\n")
        read(0, 1)

threading.Thread(target=store, daemon=True).start()
assert embedded.wait(60)
# Not a global of __main__: the daemon thread's frame keeps those alive.
sys.modules["at_finalization"] = types.ModuleType("at_finalization")
sys.modules["at_finalization"].value = AtFinalization()
"""


def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_in_a_call(db_path):
    # A daemon thread whose call ends after the interpreter began to finalize
    # is ended by the interpreter when it asks for the lock back; that end
    # unwinds through the call and must not abort the process.
    child = subprocess.Popen([sys.executable, "-c", EXIT_DURING_A_CALL, db_path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"opened\n"
        with write_lock_held(db_path):
            child.stdin.write(b"go\n")
            child.stdin.flush()
            assert child.stdout.readline() == b"finalizing\n"
        # The call now stores its turn and ends, while the child finalizes.
        deadline = time.monotonic() + TIMEOUT
        while not tarnu.Tarnu(db_path).episodes_by_session("s"):
            assert time.monotonic() < deadline, "the daemon thread's call never stored its turn"
            time.sleep(0.05)
        out, err = child.communicate(b"\n", timeout=TIMEOUT)
    finally:
        child.kill()
    assert (child.returncode, err.decode(errors="replace")) == (0, "")


# --- One memory shared between threads ------------------------------------------------------

OPENERS = {
    "Tarnu": lambda path, **options: tarnu.Tarnu(path, **options),
    "open_encrypted": lambda path, **options: tarnu.Tarnu.open_encrypted(path, "key", **options),
    "in_memory": lambda path, **options: tarnu.Tarnu.in_memory(**options),
}


def outcome_of(call):
    """What `call` returns, or the text of the RuntimeError it raises."""
    try:
        return call()
    except RuntimeError as error:
        return str(error)


@pytest.mark.parametrize("opener", OPENERS)
def test_every_way_of_opening_binds_to_the_thread_unless_told_otherwise(db_path, opener):
    bound = OPENERS[opener](db_path, check_same_thread=True)
    shared = OPENERS[opener](db_path + ".shared", check_same_thread=False)
    outcome = {}

    def elsewhere():
        try:
            bound.status()
        except BaseException as error:  # noqa: B902 - the point is to see it
            outcome["bound"] = error
        outcome["stored"] = shared.store_episode(turn("stored on another thread"))

    assert joined(start(elsewhere))
    assert not isinstance(outcome["bound"], Exception)
    assert str(outcome["bound"]) == "tarnu::Tarnu is unsendable, but sent to another thread"
    assert [e.id for e in shared.episodes_by_session("s")] == [outcome["stored"]]


def test_eight_pool_threads_store_and_query_one_memory(db_path):
    memory = tarnu.Tarnu(db_path, check_same_thread=False)
    workers, turns = 8, 200
    together = threading.Barrier(workers, timeout=TIMEOUT)

    def work(i):
        if i < workers:
            together.wait()  # the first calls come from eight threads at once
        content = f"turn {i} carries the marker m{i}x"
        stored = memory.store_episode(turn(content, f"w{i % workers}", 1767000000 + i))
        hits = memory.query(tarnu.PyQuery(f"m{i}x", max_results=3))
        return stored, content, [(h.node_type, h.node_id, h.content) for h in hits]

    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(work, range(turns), timeout=TIMEOUT))
    for stored, content, hits in results:
        assert hits[0] == ("episode", stored, content)
    assert len({stored for stored, _, _ in results}) == turns
    kept = {(e.id, e.content) for w in range(workers) for e in memory.episodes_by_session(f"w{w}")}
    assert kept == {(stored, content) for stored, content, _ in results}


class CallsBack:
    """A consolidation provider that calls its own memory back from
    extract_knowledge, noting the thread it runs on and what each call did."""

    CALLS = {
        "episodes_by_session": lambda m: len(m.episodes_by_session("s")),
        "status": lambda m: m.status().episode_count,
        "set_consolidation_provider": lambda m: m.set_consolidation_provider(object()),
        "set_embedding_provider": lambda m: m.set_embedding_provider(None),
        "close": lambda m: m.close(),
        "__exit__": lambda m: m.__exit__(),
    }

    def __init__(self, memory):
        self.memory, self.threads, self.outcomes = memory, [], {}

    def extract_knowledge(self, episodes):
        self.threads.append(threading.get_ident())
        for name, call in self.CALLS.items():
            self.outcomes[name] = outcome_of(lambda: call(self.memory))
        return []

    def extract_impressions(self, interaction):
        return []


def test_a_provider_runs_on_the_calling_thread_and_may_only_read_its_memory(db_path):
    memory = tarnu.Tarnu(db_path, check_same_thread=False)
    memory.store_episodes([turn(f"turn {i}") for i in range(3)])
    provider = CallsBack(memory)
    memory.set_consolidation_provider(provider)
    caller = {}

    def consolidate():
        caller["thread"] = threading.get_ident()
        caller["report"] = outcome_of(memory.consolidate)

    assert joined(start(consolidate)), "a provider's call back into its memory waited for its own call"
    assert provider.threads == [caller["thread"]]
    assert provider.outcomes == {
        "episodes_by_session": 3, "status": 3, "set_consolidation_provider": "Already borrowed",
        "set_embedding_provider": "Already borrowed", "close": "Already borrowed", "__exit__": "Already borrowed"}
    assert caller["report"].episodes_processed == 3
    # Still open, with the provider still installed: the next batch asks it
    # again, here.
    memory.store_episodes([turn(f"later turn {i}") for i in range(3)])
    memory.consolidate()
    assert provider.threads == [caller["thread"], threading.get_ident()]


def test_close_from_another_thread_waits_for_the_call_under_way(db_path):
    memory = tarnu.Tarnu(db_path, check_same_thread=False)
    memory.store_episodes([turn(f"turn {i}") for i in range(3)])
    running, released, closing, closed = (threading.Event() for _ in range(4))
    provider = WaitingProvider(running, released)
    memory.set_consolidation_provider(provider)
    outcomes = {}

    def consolidate():
        outcomes["consolidate"] = outcome_of(memory.consolidate)

    def status():
        outcomes["status"] = outcome_of(lambda: memory.status().episode_count)

    def close():
        closing.set()
        outcomes["close"] = outcome_of(memory.close)
        closed.set()

    threads = [start(consolidate)]
    assert running.wait(TIMEOUT)
    # The consolidation holds the memory's lock, with its provider waiting:
    # both calls below wait for it, without the interpreter lock.
    threads += [start(status), start(close)]
    assert closing.wait(TIMEOUT)
    sum(i * i for i in range(200_000))  # pure Python, many switch intervals long
    assert not closed.is_set() and "consolidate" not in outcomes
    released.set()
    assert joined(*threads)
    assert provider.waits == [True]
    assert outcomes["consolidate"].episodes_processed == 3
    assert outcomes["close"] is None
    # The status call came before the close or after it.
    assert outcomes["status"] in (3, "this memory is closed")
    with pytest.raises(RuntimeError, match="^this memory is closed$"):
        memory.status()
    assert taken_alone(db_path) == "delete"


DROPPED_ELSEWHERE = "tarnu::Tarnu is unsendable, but is being dropped on another thread"


@pytest.mark.parametrize("check_same_thread, closed_first, file_after, reported", [
    (False, False, "delete", []),
    (True, True, "delete", []),
    # The documented leak: the connection stays open for the rest of the process.
    (True, False, "database is locked", [DROPPED_ELSEWHERE]),
])
def test_a_memory_dropped_on_another_thread(db_path, monkeypatch, check_same_thread, closed_first, file_after,
                                            reported):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    vectors = Vectors(threading.Event())
    holder = [tarnu.Tarnu(db_path, check_same_thread=check_same_thread)]
    holder[0].set_embedding_provider(vectors)
    holder[0].store_episode(turn("stored before the drop"))
    if closed_first:
        holder[0].close()
    provider = weakref.ref(vectors)
    del vectors
    assert joined(start(holder.clear))
    assert taken_alone(db_path) == file_after
    assert [str(r.exc_value) for r in reports] == reported
    if not reported:
        assert provider() is None, "the memory kept its embedding provider"


@pytest.mark.parametrize("check_same_thread", [True, False])
def test_close_is_idempotent_and_every_other_call_after_it_is_refused(db_path, check_same_thread):
    memory = tarnu.Tarnu(db_path, check_same_thread=check_same_thread)
    memory.store_episode(turn("stored before closing"))
    assert memory.close() is None
    assert memory.close() is None and memory.__exit__() is False
    assert taken_alone(db_path) == "delete"
    for call in [memory.status, lambda: memory.store_episode(turn("late")), lambda: memory.query(tarnu.PyQuery("x")),
                 lambda: memory.set_consolidation_provider(object()), memory.__enter__]:
        with pytest.raises(RuntimeError, match="^this memory is closed$"):
            call()
    assert [e.content for e in tarnu.Tarnu(db_path).episodes_by_session("s")] == ["stored before closing"]
