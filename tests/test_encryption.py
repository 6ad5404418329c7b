"""What an encrypted memory leaves on disk: no stored text or vector in the
file, its WAL or its shared-memory index, whether open or closed, before or
after a rekey; a rekeyed file opens with the new key only; a wrong key
changes no byte on disk."""

import gc
import os
import re
import struct
import subprocess
import sys
from types import SimpleNamespace

import pytest

import tarnu

WRONG_KEY = "invalid input: wrong encryption key or not an encrypted database"
KEY, NEW_KEY = "first passphrase", "second passphrase"
TURNS = [
    "Quokka7731 zanzibar marmalade: my locker code is 48213 and my dog is Pilchard.",
    "Naïve Größe – ключ от сейфа 秘密のパスワード ünïcödé 🌶 chutney",
    "I live at 17 Wisteria Lane and I bank with Fernleaf Mutual.",
]
KNOWLEDGE = "Distilled: the user's dog Pilchard hates thunderstorms"
VECTOR = [0.001234567 * (i + 1) for i in range(16)]


def needles(encoding):
    """The stored texts in one encoding, each whole and in pieces (so that a
    partial leak is caught too)."""
    forms = []
    for text in TURNS + [KNOWLEDGE]:
        data = text.encode(encoding)
        forms += [data, data[:12], data[len(data) // 2:len(data) // 2 + 12], data[-12:]]
    return forms


# What a page or WAL frame in the clear would hold (SQLite stores text as
# UTF-8 here; the UTF-16 forms catch any other path), and the vector's bytes.
PLAIN = needles("utf-8") + [struct.pack("<16f", *VECTOR), struct.pack("<4f", *VECTOR[4:8])]
NEEDLES = PLAIN + needles("utf-16-le") + needles("utf-16-be")


class Provider:
    """Knowledge with a text of its own, citing every turn."""

    def extract_knowledge(self, episodes):
        return [SimpleNamespace(content=KNOWLEDGE, node_type="fact", source_episodes=[e.id for e in episodes],
                                embedding=VECTOR)]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


class Embedder:
    def embed(self, text):
        return VECTOR


def fill(memory):
    memory.set_embedding_provider(Embedder())
    memory.set_consolidation_provider(Provider())
    for n, text in enumerate(TURNS):
        memory.store_episode(tarnu.PyNewEpisode(text, "user", "secret-session", 1767000000 + n))
    memory.query(tarnu.PyQuery("Pilchard locker code"))
    assert memory.dream().consolidation.nodes_created == 1


def files(path):
    return [p for p in (path, path + "-wal", path + "-shm") if os.path.exists(p)]


def leaks(path):
    found = []
    for name in files(path):
        with open(name, "rb") as f:
            data = f.read()
        found += [(os.path.basename(name), needle) for needle in NEEDLES if needle in data]
    return found


def test_the_needles_are_found_in_a_plain_file(db_path):
    """The search itself works: an unencrypted memory shows every text."""
    memory = tarnu.Tarnu(db_path)
    fill(memory)
    assert {n for _, n in leaks(db_path)} >= set(PLAIN)


@pytest.mark.parametrize("rekeyed", [False, True], ids=["first key", "rekeyed"])
def test_no_stored_text_or_vector_in_any_file(db_path, rekeyed):
    memory = tarnu.Tarnu.open_encrypted(db_path, KEY)
    fill(memory)
    if rekeyed:
        memory.rekey(NEW_KEY)
        memory.store_episode(tarnu.PyNewEpisode(TURNS[0], "user", "after-rekey", 1767000100))
    # While open, the WAL holds the recent pages and the -shm its index.
    assert files(db_path) == [db_path, db_path + "-wal", db_path + "-shm"]
    assert os.path.getsize(db_path + "-wal") > 0
    assert leaks(db_path) == []
    del memory
    gc.collect()
    assert leaks(db_path) == []


def test_a_rekeyed_file_opens_with_the_new_key_only(db_path):
    memory = tarnu.Tarnu.open_encrypted(db_path, KEY)
    fill(memory)
    memory.rekey(NEW_KEY)
    later = memory.store_episode(tarnu.PyNewEpisode("stored after the rekey", "user", "s", 1767000200))
    del memory
    gc.collect()

    with pytest.raises(RuntimeError) as old:
        tarnu.Tarnu.open_encrypted(db_path, KEY)
    assert str(old.value) == WRONG_KEY
    memory = tarnu.Tarnu.open_encrypted(db_path, NEW_KEY)
    assert [e.content for e in memory.episodes_by_session("secret-session")] == TURNS
    assert memory.node_content("episode", later) == "stored after the rekey"
    assert [n.content for n in memory.knowledge()] == [KNOWLEDGE]
    assert memory.status().embedding_count == len(TURNS) + 2


def snapshot(path):
    """Every byte and modification time of the file and its companions, but
    the -shm's reader marks and time: a reader, even one with the right key,
    records the snapshot it reads in one of those slots."""
    state = {}
    for name in files(path):
        with open(name, "rb") as f:
            data = f.read()
        if name.endswith("-shm"):
            state[name] = data[:READ_MARKS.start] + data[READ_MARKS.stop:]
        else:
            state[name] = (data, os.stat(name).st_mtime_ns)
    return state


# The five 32-bit read marks in the WAL index, after its two 48-byte headers
# and the backfill count.
READ_MARKS = slice(100, 120)
OWNER = """
import sys
import tarnu
from test_encryption import fill
memory = tarnu.Tarnu.open_encrypted(sys.argv[1], sys.argv[2])
fill(memory)
print("ready", flush=True)
sys.stdin.read()
print(memory.status().episode_count)
"""


@pytest.mark.parametrize("open_wrongly, message", [
    (lambda path: tarnu.Tarnu.open_encrypted(path, KEY + "!"), re.escape(WRONG_KEY)),
    # The library refuses an empty key in the key pragma itself.
    (lambda path: tarnu.Tarnu.open_encrypted(path, ""), "^database error in : An error occurred with PRAGMA key"),
    (lambda path: tarnu.Tarnu(path), "^database error in : file is not a database$"),
], ids=["wrong key", "empty key", "no key"])
@pytest.mark.parametrize("owner_open", [False, True], ids=["closed", "open in another process"])
def test_a_wrong_key_changes_nothing_on_disk(db_path, open_wrongly, message, owner_open):
    # The owner lives in another process: this one reads the files, and
    # closing any descriptor of a file drops all of a process's locks on it.
    if owner_open:
        owner = subprocess.Popen([sys.executable, "-c", OWNER, db_path, KEY], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, cwd=os.path.dirname(os.path.abspath(__file__)),
                                 env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert owner.stdout.readline() == b"ready\n"
    else:
        memory = tarnu.Tarnu.open_encrypted(db_path, KEY)
        fill(memory)
        del memory
        gc.collect()
    before = snapshot(db_path)
    assert len(before) == (3 if owner_open else 1)
    with pytest.raises(RuntimeError, match=message):
        open_wrongly(db_path)
    gc.collect()
    assert snapshot(db_path) == before
    if owner_open:
        assert owner.communicate(b"", timeout=60)[0] == f"{len(TURNS)}\n".encode()
    memory = tarnu.Tarnu.open_encrypted(db_path, KEY)
    assert [e.content for e in memory.episodes_by_session("secret-session")] == TURNS
