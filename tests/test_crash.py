"""Kill a process that is using a file memory at random moments, then check
that the file is sound and holds everything that had been confirmed.

A child (tests/crash_child.py) stores turns, queries and dreams in a loop and
reports on a pipe every turn whose store returned, every batch it handed to
its consolidation provider, and when each operation begins and ends. The
parent kills it with SIGKILL after a random delay, reads the file with an
independent SQLCipher reader and checks it; the next child goes on with the
same file.

TARNU_CRASH_KILLS sets the kills per file kind (default 30: 60 in all) and
TARNU_CRASH_SEED replays a run (the seed is printed when a check fails).
"""

import collections
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

sqlcipher3 = pytest.importorskip("sqlcipher3")

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash_child.py")
KILLS = int(os.environ.get("TARNU_CRASH_KILLS", "30"))
MAX_DELAY = 0.35  # seconds between the child's "ready" and its kill
TAG = re.compile(r"^\[(r\d+c\d+)\] ")


def raw_connection(path, key):
    """The file opened by the sqlcipher3 module, not by tarnu."""
    db = sqlcipher3.connect(path, isolation_level=None)
    if key:
        db.execute("PRAGMA key = '" + key.replace("'", "''") + "'")
    return db


class Child:
    """One child process and the events it reported before it died."""

    def __init__(self, path, key, seed, run):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, CHILD, path, key, str(seed), str(run)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.events = []
        self.ready = threading.Event()
        self.began = collections.defaultdict(threading.Event)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            # A line cut short by the kill was never confirmed.
            if not line.endswith(b"\n"):
                break
            event = json.loads(line)
            self.events.append(event)
            if event["ev"] == "ready":
                self.ready.set()
            elif event["ev"] == "begin":
                self.began[event["op"]].set()
        self.ready.set()
        for op in ("store_many", "dream"):
            self.began[op].set()

    def kill_after(self, delay, op=None):
        """Kills the child `delay` seconds after it is ready or, given `op`,
        after it has begun that operation (a random time alone leaves to
        chance whether any kill lands in a dream)."""
        if not self.ready.wait(60) or self.proc.poll() is not None:
            raise AssertionError("child did not start: " + self.proc.stderr.read().decode(errors="replace"))
        if op is not None:
            self.began[op].wait(60)
        time.sleep(delay)
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join()
        stderr = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert self.proc.returncode == -signal.SIGKILL, f"child ended by itself:\n{stderr}"
        assert "Traceback" not in stderr, stderr

    def phase(self):
        """What the child was doing when it died: the operation begun and not
        ended ("dream" split by whether its provider had been called), or "idle"."""
        phase, provider_called = "idle", False
        for event in self.events:
            if event["ev"] == "begin":
                phase, provider_called = event["op"], False
            elif event["ev"] == "end":
                phase = "idle"
            elif event["ev"] == "batch":
                provider_called = True
        if phase == "dream":
            return "dream (after provider call)" if provider_called else "dream (before provider call)"
        return phase

    def in_flight(self):
        """The turns of the store begun and not ended, or []."""
        turns = []
        for event in self.events:
            if event["ev"] == "begin":
                turns = event["turns"]
            elif event["ev"] == "end":
                turns = []
        return turns


class Ledger:
    """What the children confirmed, across every run on one file."""

    def __init__(self):
        self.returned = {}  # turn id -> content, store_episode(s) had returned it
        self.maybe = set()  # contents of stores cut by a kill: there or not
        self.batches = {}  # provider call tag -> the turn ids it was given

    def take(self, child):
        for event in child.events:
            if event["ev"] == "stored":
                self.returned[event["id"]] = event["content"]
            elif event["ev"] == "batch":
                self.batches[event["tag"]] = event["ids"]


def check_file(db, ledger, cut_short):
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert db.execute("PRAGMA foreign_key_check").fetchall() == []
    # Raises if the full-text index disagrees with the episodes table.
    db.execute("INSERT INTO episodes_fts(episodes_fts) VALUES ('integrity-check')")

    # Every confirmed turn is there with its exact text; any other turn
    # comes from a store that a kill cut short, and a list stored by a cut
    # store_episodes is there whole or not at all.
    episodes = dict(db.execute("SELECT id, content FROM episodes"))
    for turn, content in ledger.returned.items():
        assert episodes.get(turn) == content, f"turn {turn} lost or changed"
    # (The child may have confirmed part of a list that had returned whole.)
    unconfirmed = [content for turn, content in episodes.items() if turn not in ledger.returned]
    present = set(cut_short) & set(episodes.values())
    assert present in (set(), set(cut_short)), "a store_episodes list was kept in part"
    ledger.maybe |= present
    assert set(unconfirmed) <= ledger.maybe, "a turn nobody stored"
    assert len(unconfirmed) == len(set(unconfirmed)), "a cut store was kept twice"
    strengths = set(db.execute("SELECT node_id FROM node_strengths WHERE node_type = 'episode'"))
    assert strengths == {(turn,) for turn in episodes}, "a turn without its strength row, or the reverse"

    # A consolidation batch commits whole or not at all: the nodes of one
    # provider call are all there (one fact per turn and the gist) or none
    # is, and each node that is there has its strength row, its vector
    # (facts) and a causal link to every turn it cites.
    nodes = db.execute("SELECT id, content, source_episodes_json FROM semantic_nodes").fetchall()
    by_tag = collections.defaultdict(list)
    for node, content, sources in nodes:
        tag = TAG.match(content)
        assert tag, f"semantic node {node} from no provider call: {content!r}"
        by_tag[tag.group(1)].append((node, content, json.loads(sources)))
    node_strengths = {n for (n,) in db.execute("SELECT node_id FROM node_strengths WHERE node_type = 'semantic'")}
    vectors = {n for (n,) in db.execute("SELECT node_id FROM embeddings WHERE node_type = 'semantic'")}
    causal = set(db.execute("SELECT source_id, target_id FROM links WHERE link_type = 'causal' AND "
                            "source_type = 'semantic' AND target_type = 'episode'"))
    consolidated = collections.Counter()
    for tag, members in by_tag.items():
        ids = ledger.batches.get(tag)
        assert ids is not None, f"nodes of a provider call never reported: {tag}"
        assert sorted(c for _, c, _ in members) == sorted(
            [f"[{tag}] fact of turn {turn}" for turn in ids] + [f"[{tag}] gist"]), f"batch {tag} kept in part"
        for node, content, sources in members:
            assert node in node_strengths, f"node {node} without its strength row"
            assert (node in vectors) == (" fact of turn " in content), f"node {node} and its vector"
            assert all((node, turn) in causal for turn in sources), f"node {node} without its causal links"
        consolidated.update(ids)
    assert not [turn for turn, n in consolidated.items() if n > 1], "a turn consolidated by two batches"
    assert node_strengths == {node for node, _, _ in nodes}, "a strength row of no semantic node"
    assert vectors <= node_strengths, "a vector of no semantic node"

    # Category bookkeeping agrees with the members the nodes name.
    members = collections.Counter(c for (c,) in db.execute(
        "SELECT category_id FROM semantic_nodes WHERE category_id IS NOT NULL"))
    for category, count in db.execute("SELECT id, member_count FROM categories"):
        assert members[category] == count, f"category {category} counts {count}, has {members[category]}"

    # No link has a missing end.
    live = {("episode", t) for t in episodes} | {("semantic", n) for n, _, _ in nodes} | {
        ("category", c) for (c,) in db.execute("SELECT id FROM categories")}
    for end in db.execute("SELECT source_type, source_id FROM links UNION SELECT target_type, target_id FROM links"):
        assert end in live, f"a link to a missing node {end}"
    return len(episodes), len(nodes)


# The encrypted file takes a raw 256-bit key (SQLCipher's x'...' form): the
# pages are encrypted and authenticated as with a passphrase, without the
# passphrase's deliberately slow key derivation at each of the many opens.
RAW_KEY = "x'" + "5EC2E7" * 10 + "ABCD'"


@pytest.mark.parametrize("key", ["", RAW_KEY], ids=["plain", "encrypted"])
def test_kills_leave_a_sound_file_with_every_confirmed_turn(tmp_path, key):
    seed = int(os.environ.get("TARNU_CRASH_SEED", random.randrange(2**32)))
    rng = random.Random(seed)
    path = str(tmp_path / "crash.db")
    ledger = Ledger()
    phases = collections.Counter()
    started = time.monotonic()
    for run in range(KILLS):
        child = Child(path, key, rng.randrange(2**32), run)
        # Every third kill waits for a dream and lands within its first 20 ms,
        # and another in three for a store_episodes, within its first 2 ms.
        op = [None, "store_many", "dream"][run % 3]
        child.kill_after(rng.uniform(0.0, {None: MAX_DELAY, "store_many": 0.002, "dream": 0.02}[op]), op)
        phases[child.phase()] += 1
        ledger.take(child)
        try:
            # A new reader for each check: a long-lived one can answer the
            # full-text integrity check from its own stale cache.
            db = raw_connection(path, key)
            try:
                turns, nodes = check_file(db, ledger, child.in_flight())
            finally:
                db.close()
        except AssertionError as failure:
            raise AssertionError(f"TARNU_CRASH_SEED={seed} kill {run} (during {child.phase()}): {failure}") from None
    print(f"\n{KILLS} kills ({'encrypted' if key else 'plain'}, seed {seed}) in "
          f"{time.monotonic() - started:.1f} s: {dict(sorted(phases.items()))}; "
          f"{turns} turns, {nodes} semantic nodes, {len(ledger.returned)} confirmed")
