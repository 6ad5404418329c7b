"""Query throughput from 1, 2 and 4 threads: one memory shared by all of them
(opened with check_same_thread=False), beside one memory per thread on the
same file.

A file memory of --turns turns (20,000 by default, words only) is built once.
Then, for each thread count, every thread runs --queries queries of a few
words (max_results=10, learn=False, so that no query writes) as fast as it
can, started together:

  shared        one memory; its calls run one at a time under its lock, so
                the engine work of the threads is serialised, and a thread
                that waits gives up the interpreter lock meanwhile;
  per thread    each thread opens its own memory on the file (its own
                connection), so the engine work of the threads overlaps as far
                as the cores allow.

Printed for each: queries per second over all threads, and the ratio to one
thread. On a machine with fewer cores than threads, per-thread memories
cannot scale past the cores either.

Run: make bench-threads
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_threads.py --turns 5000 --queries 200)
"""

import argparse
import os
import random
import tempfile
import threading
import time

import tarnu
from bench_concurrent_query import START, WORDS

THREAD_COUNTS = (1, 2, 4)


def build(path, turns):
    generator = random.Random(1)
    memory = tarnu.Tarnu(path)
    for done in range(0, turns, 1000):
        memory.store_episodes([
            tarnu.PyNewEpisode(" ".join(generator.choices(WORDS, k=12)), "user", f"s{i // 50}", START + i)
            for i in range(done, min(done + 1000, turns))])
    memory.close()


def query_texts(count, seed):
    generator = random.Random(seed)
    return [" ".join(generator.choices(WORDS, k=3)) for _ in range(count)]


def throughput(memories, queries):
    """Queries per second over all threads, thread i querying memories[i]
    `queries` times; the threads start together."""
    texts = [query_texts(queries, seed) for seed in range(len(memories))]
    ready = threading.Barrier(len(memories) + 1)
    failures = []

    def run(memory, mine):
        ready.wait()
        try:
            for text in mine:
                memory.query(tarnu.PyQuery(text, max_results=10, learn=False))
        except Exception as error:  # reported below, with the figures
            failures.append(repr(error))

    threads = [threading.Thread(target=run, args=(memory, mine)) for memory, mine in zip(memories, texts)]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    took = time.perf_counter() - start
    if failures:
        raise SystemExit(f"queries failed: {failures[:3]}")
    return len(memories) * queries / took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--turns", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=500, help="queries per thread")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "threads.db")
        build(path, args.turns)
        print(f"{args.turns:,} turns, {args.queries} queries per thread, {os.cpu_count()} cores")
        baseline = {}
        for threads in THREAD_COUNTS:
            shared = tarnu.Tarnu(path, check_same_thread=False)
            shared.query(tarnu.PyQuery("warm", learn=False))
            rates = {"shared": throughput([shared] * threads, args.queries)}
            shared.close()
            # Opened here, queried there: each memory is the only one its
            # thread uses.
            own = [tarnu.Tarnu(path, check_same_thread=False) for _ in range(threads)]
            for memory in own:
                memory.query(tarnu.PyQuery("warm", learn=False))
            rates["per thread"] = throughput(own, args.queries)
            for memory in own:
                memory.close()
            for kind, rate in rates.items():
                baseline.setdefault(kind, rate)
                print(f"  {threads} thread{'s' if threads > 1 else ' '}  {kind:<10}  {rate:8,.0f} queries/s"
                      f"  ({rate / baseline[kind]:.2f}x one thread)")


if __name__ == "__main__":
    main()
