"""How large a max_results a query answers in under 50 ms.

A file memory holds --turns conversation-like turns (default 20,000), every
one of them containing the query's word, so that max_results alone decides
how many results a query returns. For max_results from 10 up to every turn,
the table shows the median latency of --runs queries from Python (the query
learns as it always does: every result strengthened, the best five linked,
competitors suppressed, in one transaction), beside the floor: the same
full-text search (the match, bm25 ranking and a read of each hit's row)
through Python's sqlite3 on the closed file. Then the largest max_results
whose median stays under 50 ms, found by bisection between the steps.

The temporary directory is made under TMPDIR: TMPDIR=/dev/shm takes the disk
out of the figures.

Run: make bench-max-results
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_max_results.py --turns 20000)
"""

import argparse
import gc
import os
import random
import sqlite3
import statistics
import tempfile
import time

import tarnu

WORD = "garden"
BUDGET_MS = 50.0
FILLER = ("we talked about the weekend and the weather and what to cook for dinner with friends from work "
          "while the kids played outside and someone mentioned a trip to the mountains next spring").split()


def turns(n, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        words = rng.sample(FILLER, rng.randint(6, 20))
        words.insert(rng.randrange(len(words) + 1), WORD)
        yield tarnu.PyNewEpisode(" ".join(words), "user" if i % 2 == 0 else "assistant", f"s{i // 20}",
                                 1767000000 + 45 * i)


def median_ms(fn, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def tarnu_ms(memory, max_results, runs):
    answered = []
    ms = median_ms(lambda: answered.append(len(memory.query(tarnu.PyQuery(WORD, max_results)))), runs)
    return ms, answered[-1]


def floor_ms(path, max_results, runs):
    db = sqlite3.connect(path)
    sql = ("SELECT e.id, e.content, e.role, e.session_id, e.timestamp, e.context_json FROM episodes_fts f "
           "JOIN episodes e ON e.id = f.rowid WHERE episodes_fts MATCH ? ORDER BY bm25(episodes_fts) LIMIT ?")
    ms = median_ms(lambda: db.execute(sql, (WORD, 3 * max_results)).fetchall(), runs)
    db.close()
    return ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "memory.db")
        memory = tarnu.Tarnu(path)
        batch = []
        for episode in turns(args.turns):
            batch.append(episode)
            if len(batch) == 1000:
                memory.store_episodes(batch)
                batch = []
        if batch:
            memory.store_episodes(batch)

        steps = [m for m in (10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000)
                 if m < args.turns] + [args.turns]
        rows = [(m, *tarnu_ms(memory, m, args.runs)) for m in steps]

        # Bisection between the last step under the budget and the first over it.
        under = [m for m, ms, _ in rows if ms < BUDGET_MS]
        over = [m for m, ms, _ in rows if ms >= BUDGET_MS]
        low = max(under) if under else 0
        high = min((m for m in over if m > low), default=None)
        if high is not None:
            while high - low > max(1, low // 50):
                middle = (low + high) // 2
                if tarnu_ms(memory, middle, args.runs)[0] < BUDGET_MS:
                    low = middle
                else:
                    high = middle
        del memory
        gc.collect()

        print(f"query latency by max_results, {args.turns} turns all matching '{WORD}' "
              f"(median of {args.runs}, tarnu beside the bare full-text search through sqlite3 {sqlite3.sqlite_version})")
        print(f"{'max_results':>11} {'results':>8} {'tarnu ms':>9} {'floor ms':>9} {'ratio':>6}")
        for m, ms, answered in rows:
            floor = floor_ms(path, m, args.runs)
            print(f"{m:>11} {answered:>8} {ms:>9.2f} {floor:>9.2f} {ms / floor:>6.1f}")
        if high is None and under:
            print(f"every max_results up to {low} (all {args.turns} turns) answers in under {BUDGET_MS:.0f} ms")
        else:
            print(f"largest max_results answered in under {BUDGET_MS:.0f} ms: {low}")


if __name__ == "__main__":
    main()
