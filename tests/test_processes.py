"""Four processes store and query one file memory at the same time (one of
them also dreams): nothing fails, since every writer waits for the write lock
within the busy timeout, and every turn a process stored is there once."""

import collections
import json
import os
import subprocess
import sys
import time

import pytest

import tarnu
from write_lock import write_lock_held

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "process_child.py")
WORKERS = 4
SECONDS = float(os.environ.get("TARNU_PROCESS_SECONDS", "4"))


def test_four_processes_share_one_file(tmp_path):
    path = str(tmp_path / "shared.db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Far enough ahead for every interpreter to be up: they all create and
    # open the new file at the same moment.
    start = time.time() + 1.5
    workers = [subprocess.Popen([sys.executable, CHILD, path, str(w), str(start), str(SECONDS), str(int(w == 0))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) for w in range(WORKERS)]
    reports = []
    for worker in workers:
        out, err = worker.communicate(timeout=SECONDS + 120)
        assert worker.returncode == 0, err.decode(errors="replace")
        reports.append(json.loads(out))

    ops = collections.Counter()
    slowest = collections.defaultdict(float)
    for report in reports:
        ops.update(report["ops"])
        for op, seconds in report["slowest"].items():
            slowest[op] = max(slowest[op], seconds)
    print(f"\n{WORKERS} processes for {SECONDS} s: {dict(ops)}; slowest call: "
          + ", ".join(f"{op} {s * 1000:.0f} ms" for op, s in sorted(slowest.items())))
    assert [r["failures"] for r in reports] == [[]] * WORKERS

    memory = tarnu.Tarnu(path)
    stored = [tuple(pair) for report in reports for pair in report["stored"]]
    assert len({turn for turn, _ in stored}) == len(stored), "two processes were given one id"
    episodes = [e for w in range(WORKERS) for e in memory.episodes_by_session(f"w{w}")]
    by_content = collections.Counter(e.content for e in episodes)
    by_id = {e.id: e.content for e in episodes}
    for turn, content in stored:
        assert by_id.get(turn) == content
        assert by_content[content] == 1, content
    assert memory.status().episode_count == len(stored)
    assert ops["dream"] > 0 and memory.status().semantic_node_count > 0


def test_a_writer_waits_out_the_busy_timeout_then_fails_and_a_query_still_answers(db_path):
    memory = tarnu.Tarnu(db_path)
    memory.store_episode(tarnu.PyNewEpisode("stored before the lock", "user", "s", 1767000000))
    with write_lock_held(db_path):
        # The query's lesson cannot begin within the busy timeout: it answers
        # all the same, and learns nothing.
        began = time.monotonic()
        assert [h.content for h in memory.query(tarnu.PyQuery("stored lock"))] == ["stored before the lock"]
        queried = time.monotonic() - began
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="^database error in : database is locked$"):
            memory.store_episode(tarnu.PyNewEpisode("waits", "user", "s", 1767000001))
        waited = time.monotonic() - began
    print(f"\nthe query answered after {queried:.2f} s, the writer gave up after {waited:.2f} s")
    memory.store_episode(tarnu.PyNewEpisode("stored after the lock", "user", "s", 1767000002))
    assert [e.content for e in memory.episodes_by_session("s")] == ["stored before the lock", "stored after the lock"]


SLOW_PROVIDER_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_provider_child.py")
# Longer than the 5 s busy timeout: a provider called with the write lock held
# would make every store of the other process fail.
PROVIDER_SECONDS = 7.0


def test_a_provider_slower_than_the_busy_timeout_keeps_no_writer_waiting(db_path):
    memory = tarnu.Tarnu(db_path)
    batch = [memory.store_episode(tarnu.PyNewEpisode(f"to consolidate {i}", "user", "old", 1766000000 + i))
             for i in range(4)]
    del memory
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def child(role):
        return subprocess.Popen([sys.executable, SLOW_PROVIDER_CHILD, db_path, role], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    consolidator = child("consolidate")
    assert consolidator.stdout.readline() == b"providing\n", consolidator.stderr.read()
    # Only now, so that the batch is the four turns above.
    storer = child("store")
    try:
        assert storer.stdout.readline() == b"storing\n", storer.stderr.read()
        # The scenario itself: the provider holds on for longer than any
        # writer would wait, while the other process stores throughout.
        time.sleep(PROVIDER_SECONDS)
        out, err = consolidator.communicate(b"answer\n", timeout=60)
        assert consolidator.returncode == 0, err.decode(errors="replace")
        report = json.loads(out)
    finally:
        stored_out, err = storer.communicate(b"stop\n", timeout=60)
        if consolidator.poll() is None:
            consolidator.kill()
    assert storer.returncode == 0, err.decode(errors="replace")
    storing = json.loads(stored_out)

    assert storing["failures"] == []
    # One store every 50 ms for the 7 s at least (a store takes a few ms).
    assert len(storing["stored"]) > PROVIDER_SECONDS / 0.05 / 2
    assert report == {"episodes_processed": len(batch), "nodes_created": 1}
    memory = tarnu.Tarnu(db_path)
    assert [[e.id, e.content] for e in memory.episodes_by_session("beside")] == storing["stored"]
    assert {e.id for e in memory.unconsolidated_episodes()}.isdisjoint(batch)
