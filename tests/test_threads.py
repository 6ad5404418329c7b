"""Threads, each with its own Tarnu on one file: a call gives up the
interpreter lock while the engine works (and while it waits for SQLite's
write lock), so the other threads' Python, providers included, runs
meanwhile. Every wait here is on an event with a generous timeout: a stall
shows as a timeout."""

import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

import tarnu
from write_lock import write_lock_held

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
    thread = threading.Thread(target=target)
    thread.start()
    return thread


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
