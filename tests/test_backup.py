"""backup(): a copy of an open memory, plain or encrypted, consistent while
other writers go on, written into place only when complete; delete_episode()
and delete_session(): turns deleted the way purge_by_age deletes them."""

import os
import subprocess
import sys
import threading

import pytest

import tarnu
from process_child import GistProvider

SECRET = "Pilchard the dog knows the locker code 48213"


def turns(memory, count, session="s", start=1767000000):
    """`count` turns with vectors; the first of session "s" holds SECRET."""
    ids = []
    for i in range(count):
        text = SECRET if i == 0 and session == "s" else f"turn {i} of {session} about quokkas"
        ids.append(memory.store_episode(tarnu.PyNewEpisode(text, "user", session, start + i,
                                                           embedding=[1.0, float(i), 2.0])))
    return ids


def contents(memory, session="s"):
    return [e.content for e in memory.episodes_by_session(session)]


def open_copy(path, key):
    return tarnu.Tarnu.open_encrypted(path, key) if key else tarnu.Tarnu(path)


def leftovers(directory, keep):
    """Files in `directory` other than `keep` and the memories' own."""
    return sorted(name for name in os.listdir(directory)
                  if name not in keep and not name.startswith("source.db"))


@pytest.mark.parametrize("in_memory", [False, True], ids=["file", "in_memory"])
def test_a_plain_copy_holds_every_turn_and_stands_alone(tmp_path, in_memory):
    source = tarnu.Tarnu.in_memory() if in_memory else tarnu.Tarnu(str(tmp_path / "source.db"))
    turns(source, 40)
    copy = str(tmp_path / "copy.db")
    source.backup(copy)
    # No -wal or -journal beside the copy, nor the file it was written to.
    assert leftovers(tmp_path, {"copy.db"}) == []
    restored = tarnu.Tarnu(copy)
    assert contents(restored) == contents(source)
    assert restored.status().embedding_count == 40
    assert [h.content for h in restored.query(tarnu.PyQuery("locker code", 1))] == [SECRET]


# (how the source is opened, new_key, the key the copy opens with)
KEY_CASES = [
    pytest.param(None, None, None, id="plain"),
    pytest.param("k1", None, "k1", id="encrypted, same key"),
    pytest.param("k1", "k2", "k2", id="encrypted, new key"),
    pytest.param(None, "k2", "k2", id="plain, new key"),
    # The key the memory was rekeyed to is the one a copy is written under.
    pytest.param("k1>k3", None, "k3", id="rekeyed, same key"),
]


@pytest.mark.parametrize("source_key, new_key, copy_key", KEY_CASES)
def test_a_copy_opens_with_its_key_only(tmp_path, source_key, new_key, copy_key):
    path = str(tmp_path / "source.db")
    if source_key is None:
        source = tarnu.Tarnu(path)
    else:
        first, _, rekeyed = source_key.partition(">")
        source = tarnu.Tarnu.open_encrypted(path, first)
        if rekeyed:
            source.rekey(rekeyed)
    turns(source, 20)
    copy = str(tmp_path / "copy.db")
    source.backup(copy, new_key)

    assert contents(open_copy(copy, copy_key)) == contents(source)
    with open(copy, "rb") as f:
        data = f.read()
    assert (SECRET.encode() in data) == (copy_key is None)
    for other in {None, "k1", "k2", "k3"} - {copy_key}:
        with pytest.raises(RuntimeError, match="not a database|wrong encryption key"):
            open_copy(copy, other)


def test_a_copy_taken_while_another_thread_writes_is_one_committed_state(tmp_path):
    path = str(tmp_path / "source.db")
    source = tarnu.Tarnu(path)
    stored = []
    progress = threading.Condition()
    stop = threading.Event()
    failures = []

    def writer():
        # Its own memory on the same file: each call a transaction of two turns.
        memory = tarnu.Tarnu(path)
        n = 0
        try:
            while not stop.is_set():
                memory.store_episodes([tarnu.PyNewEpisode(f"pair {n} first", "user", "w", n),
                                       tarnu.PyNewEpisode(f"pair {n} second", "user", "w", n)])
                with progress:
                    stored.extend([f"pair {n} first", f"pair {n} second"])
                    progress.notify_all()
                n += 1
        except Exception as error:  # reported to the main thread
            failures.append(error)
            with progress:
                progress.notify_all()

    thread = threading.Thread(target=writer)
    thread.start()
    copies = []
    try:
        for i in range(3):
            with progress:
                progress.wait_for(lambda: len(stored) >= 200 * (i + 1) or failures)
            copy = str(tmp_path / f"copy{i}.db")
            source.backup(copy)
            copies.append(copy)
    finally:
        stop.set()
        thread.join()
    assert failures == []
    seen = []
    for copy in copies:
        held = contents(tarnu.Tarnu(copy), "w")
        # Whole transactions, in commit order: what the writer had stored by
        # some moment, and nothing else.
        assert held == stored[:len(held)] and len(held) % 2 == 0
        seen.append(len(held))
    assert seen == sorted(seen) and seen[0] >= 200


def test_a_refused_destination_changes_nothing(tmp_path):
    source = tarnu.Tarnu(str(tmp_path / "source.db"))
    turns(source, 3)
    existing = tmp_path / "existing.db"
    existing.write_bytes(b"the previous backup")
    cases = [
        (str(tmp_path / "source.db"), None, "is the memory's own file"),
        (str(tmp_path / "source.db-wal"), None, "is the memory's own file"),
        (str(existing), "", "new_key must not be empty"),
        ("", None, "backup path must not be empty"),
        (str(tmp_path), None, "is a directory"),
        (str(tmp_path / "missing" / "copy.db"), None, "cannot create a file in .*missing"),
    ]
    for path, new_key, message in cases:
        with pytest.raises(RuntimeError, match=message):
            source.backup(path, new_key)
    # A -wal beside the destination would be applied to the copy on its next
    # open.
    (tmp_path / "existing.db-wal").write_bytes(b"")
    with pytest.raises(RuntimeError, match="existing.db-wal beside it"):
        source.backup(str(existing))
    assert existing.read_bytes() == b"the previous backup"
    assert leftovers(tmp_path, {"existing.db", "existing.db-wal"}) == []
    assert len(contents(source)) == 3


# Fills an in-memory memory, then takes a backup with file writes capped far
# below its size: the copy fails half-way through writing.
FAILING_WRITE = """
import resource, signal, sys
import tarnu
memory = tarnu.Tarnu.in_memory()
memory.store_episodes([tarnu.PyNewEpisode("x" * 2000 + str(i), "user", "s", i) for i in range(1000)])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
try:
    memory.backup(sys.argv[1], sys.argv[2] or None)
except RuntimeError as error:
    print(error)
else:
    print("no error")
"""


@pytest.mark.parametrize("new_key", ["", "k2"], ids=["backup", "export"])
def test_a_copy_that_fails_half_way_leaves_the_existing_file_alone(tmp_path, new_key):
    existing = tmp_path / "existing.db"
    existing.write_bytes(b"the previous backup")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", FAILING_WRITE, str(existing), new_key], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("database error"), run.stdout
    assert existing.read_bytes() == b"the previous backup"
    assert leftovers(tmp_path, {"existing.db"}) == []


# --- delete_episode, delete_session ------------------------------------------------


def two_sessions():
    """Sessions "a" (timestamps 100..) and "b" (1000..), consolidated into
    knowledge linked to the turns."""
    memory = tarnu.Tarnu.in_memory()
    a = turns(memory, 4, "a", 100)
    b = turns(memory, 4, "b", 1000)
    memory.set_consolidation_provider(GistProvider())
    memory.consolidate(max_batches=None)
    return memory, a, b


def state(memory):
    """What the memory holds and answers, as comparable values."""
    status = memory.status()
    return (contents(memory, "a"), contents(memory, "b"),
            [n.content for n in memory.knowledge()],
            (status.episode_count, status.semantic_node_count, status.link_count, status.embedding_count),
            [(h.node_type, h.content) for h in memory.query(tarnu.PyQuery("quokkas", 10, embedding=[1.0, 1.0, 2.0],
                                                                          learn=False))])


def report(r):
    return (r.episodes_deleted, r.nodes_deleted, r.links_deleted, r.embeddings_deleted)


# (the delete, a purge_by_age deleting the same turns or None, turns deleted)
DELETES = [
    pytest.param(lambda m, a: m.delete_session("a"), lambda m: m.purge_by_age(1000), 4, id="session"),
    pytest.param(lambda m, a: m.delete_episode(a[1]), None, 1, id="episode"),
    pytest.param(lambda m, a: m.delete_session("nobody"), None, 0, id="unknown session"),
    pytest.param(lambda m, a: m.delete_episode(10**6), None, 0, id="unknown episode"),
]


@pytest.mark.parametrize("delete, purge, deleted", DELETES)
def test_delete_takes_what_purge_by_age_takes(delete, purge, deleted):
    memory, a, _ = two_sessions()
    before = state(memory)
    done = report(delete(memory, a))
    after = state(memory)
    if purge is not None:
        twin, _, _ = two_sessions()
        assert done == report(purge(twin))
        assert after == state(twin)
    if deleted == 0:
        assert done == (0, 0, 0, 0) and after == before
        return
    gone = set(before[0] + before[1]) - set(after[0] + after[1])
    assert len(gone) == deleted
    assert done[0] == deleted and done[1] == 0 and done[2] > 0 and done[3] == deleted
    # Their vectors went too: no hit names a deleted turn, the vector
    # search's included; the knowledge drawn from them stays.
    assert not gone & {content for _, content in after[4]}
    assert after[2] == before[2]
