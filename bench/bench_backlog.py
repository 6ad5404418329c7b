"""Time consolidation_backlog() at 100k turns, beside the same count run
directly through SQLite and beside listing the unconsolidated turns.

The memory holds 100,000 turns of which a third are consolidated (a causal
link from a semantic node) and a third were passed over by a provider
(reviewed), spread over the whole history; the backlog is the last third.
Printed: the median of several runs of each, and their ratio. Also the time
one consolidation batch takes to find its turns at the front of that backlog
(a provider that answers at once), the selection every batch of
consolidate(max_batches=None) repeats.

Run: PYTHONPATH=build/binding .venv/bin/python bench/bench_backlog.py
"""

import functools
import os
import sqlite3
import tempfile
import time

import bench_open
import tarnu

TURNS = 100_000
RUNS = 9
median_ms = functools.partial(bench_open.median_ms, runs=RUNS)


# The count consolidation_backlog() runs, written out for sqlite3; and the
# same without the unary + that steers the first lookup to the links' target
# index, as the engine wrote it before (timed at 20k turns only: it reads every
# knowledge link once per turn).
DIRECT_COUNT = (
    "SELECT count(*) FROM episodes e WHERE "
    "NOT EXISTS (SELECT 1 FROM links l WHERE l.target_type = 'episode' AND l.target_id = e.id "
    "AND +l.source_type = 'semantic') "
    "AND NOT EXISTS (SELECT 1 FROM links l WHERE l.source_type = 'episode' AND l.source_id = e.id "
    "AND l.target_type = 'semantic') "
    "AND NOT EXISTS (SELECT 1 FROM reviewed_episodes r WHERE r.episode_id = e.id)"
)
UNSTEERED_COUNT = DIRECT_COUNT.replace("+l.source_type", "l.source_type")


class Passes:
    """Answers every batch with nothing, at once."""

    def extract_knowledge(self, batch):
        return []


def build(path):
    memory = tarnu.Tarnu(path)
    for start in range(0, TURNS, 10_000):
        memory.store_episodes([
            tarnu.PyNewEpisode(f"turn {i} about the garden and the dog", "user", f"s{i // 100}", 1_700_000_000 + i)
            for i in range(start, start + 10_000)])
    with sqlite3.connect(path) as sql:
        # Every third turn consolidated by one node each, every third reviewed.
        sql.execute("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
                    "SELECT 'knowledge of ' || id, 'fact', 1, 1 FROM episodes WHERE id % 3 = 0")
        sql.execute("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, "
                    "last_activated) SELECT 'semantic', n.id, 'episode', e.id, 'causal', 1, 1 FROM semantic_nodes n "
                    "JOIN episodes e ON n.content = 'knowledge of ' || e.id")
        sql.execute("INSERT INTO reviewed_episodes SELECT id, 1 FROM episodes WHERE id % 3 = 1")
    return memory


def unsteered_at_20k(workdir):
    """The count as the engine wrote it before, on a memory a fifth the size."""
    global TURNS
    full, TURNS = TURNS, 20_000
    try:
        path = os.path.join(workdir, "small.db")
        memory = build(path)
        with sqlite3.connect(path) as direct:
            unsteered = median_ms(lambda: direct.execute(UNSTEERED_COUNT).fetchone(), runs=1)
        steered = median_ms(memory.consolidation_backlog)
        print(f"at 20,000 turns: the count as written before (sqlite3) {unsteered:9.2f} ms, "
              f"consolidation_backlog() now {steered:6.2f} ms")
    finally:
        TURNS = full


def main():
    with tempfile.TemporaryDirectory() as workdir:
        unsteered_at_20k(workdir)
        path = os.path.join(workdir, "backlog.db")
        start = time.perf_counter()
        memory = build(path)
        print(f"built {TURNS:,} turns in {time.perf_counter() - start:.1f} s")
        backlog = memory.consolidation_backlog()
        direct = sqlite3.connect(path)
        assert direct.execute(DIRECT_COUNT).fetchone()[0] == backlog
        print(f"backlog: {backlog:,} turns to offer, {len(memory.unconsolidated_episodes()):,} unconsolidated")

        ours = median_ms(memory.consolidation_backlog)
        theirs = median_ms(lambda: direct.execute(DIRECT_COUNT).fetchone())
        listing = median_ms(lambda: len(memory.unconsolidated_episodes()), runs=3)
        print(f"consolidation_backlog()           {ours:8.2f} ms")
        print(f"same count through sqlite3        {theirs:8.2f} ms   ratio {ours / theirs:5.2f}")
        print(f"len(unconsolidated_episodes())    {listing:8.2f} ms   ratio {listing / ours:5.2f} of the count")

        # One batch: its selection and the marks it writes (the provider
        # answers at once). Each run marks ten more turns reviewed.
        memory.set_consolidation_provider(Passes())
        batch = median_ms(memory.consolidate)
        print(f"consolidate(), one batch of ten   {batch:8.2f} ms   (backlog spread over the history)")
        # The oldest two thirds all settled: a batch reads past them first.
        direct.execute("INSERT OR IGNORE INTO reviewed_episodes SELECT id, 1 FROM episodes WHERE id <= ?",
                       (TURNS * 2 // 3,))
        direct.commit()
        batch = median_ms(memory.consolidate)
        print(f"consolidate(), one batch of ten   {batch:8.2f} ms   (behind {TURNS * 2 // 3:,} settled turns)")
        direct.close()


if __name__ == "__main__":
    main()
