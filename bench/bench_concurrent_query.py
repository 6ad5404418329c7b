"""Query latency of one process while other processes write the same file.

A file memory of --turns turns (100,000 by default), each with a vector of
384 dimensions, is built once. Then one process (this one) times --queries
hybrid queries (words and a vector, max_results=10) twice:

  alone        no other process has the file open;
  under load   --writers other processes (3 by default) share the file, each
               storing a turn with a vector every --pause-ms (20 ms) and
               querying after every tenth turn, as hosts of the same memory
               would.

Each process installs the same embedding provider: vectors drawn from a
generator seeded by the text, so that a text always gets the same vector and
no model is needed. The queries of each phase are the same texts. The writers
start before the timed queries and run until they end; each writer opens the
file and makes one query (which loads its own copy of the vectors) before it
reports ready, so the timed queries meet the writers' steady state, not their
start-up.

The figures: p50 and p95 latency in ms of each phase, and their ratios (under
load / alone); beside them the CPU time this process spent per query, which
leaves out its waits for the CPU and for the write lock. On a machine with
fewer cores than processes the writers also take CPU time from the timed
process, which the latency ratios include and the CPU ratio does not. Beside them,
what the writers did: turns stored, queries answered, calls that failed.

Run: make bench-concurrent
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_concurrent_query.py --turns 20000)
"""

import argparse
import hashlib
import multiprocessing
import os
import statistics
import tempfile
import time

import numpy as np

import tarnu

DIMENSION = 384
WORDS = (
    "sea storm calm harbour boat sail wind rain sun cloud river bridge city train ticket dinner lunch recipe "
    "garden flower tree forest mountain trail snow winter summer autumn spring music piano guitar concert book "
    "library school exam teacher friend sister brother mother father doctor dentist office meeting project "
    "deadline holiday flight hotel beach museum painting coffee tea bread cheese soup market bike run swim"
).split()
START = 1_700_000_000


class HashProvider:
    """Embeds a text as a unit vector drawn from a generator seeded by the
    text: the same text, the same vector, in every process."""

    def embed(self, text):
        seed = int.from_bytes(hashlib.blake2b(text.encode(), digest_size=8).digest(), "little")
        vector = np.random.default_rng(seed).standard_normal(DIMENSION).astype(np.float32)
        return vector / np.linalg.norm(vector)

    def embed_query(self, text):
        return self.embed(text)

    def embed_batch(self, texts):
        return np.stack([self.embed(t) for t in texts])


def sentence(rng, words=12):
    return " ".join(WORDS[i] for i in rng.integers(0, len(WORDS), words))


def build(path, turns):
    memory = tarnu.Tarnu(path)
    memory.set_embedding_provider(HashProvider())
    rng = np.random.default_rng(7)
    batch = 2000
    for first in range(0, turns, batch):
        memory.store_episodes(
            [
                tarnu.PyNewEpisode(sentence(rng), "user" if i % 2 == 0 else "assistant", f"s{i // 20}", START + i)
                for i in range(first, min(turns, first + batch))
            ]
        )


def timed_queries(memory, texts):
    """The latency of each query in ms, and the mean CPU time of this process
    per query: what the query itself worked, without its waits for the CPU or
    for the write lock."""
    samples = []
    cpu_start = time.process_time()
    for text in texts:
        start = time.perf_counter()
        memory.query(tarnu.PyQuery(text, max_results=10))
        samples.append((time.perf_counter() - start) * 1000)
    return samples, (time.process_time() - cpu_start) * 1000 / len(texts)


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def writer(path, index, pause, ready, stop, results):
    stored = queried = failed = 0
    errors = {}
    memory = tarnu.Tarnu(path)
    memory.set_embedding_provider(HashProvider())
    rng = np.random.default_rng(100 + index)
    memory.query(tarnu.PyQuery(sentence(rng, 5), max_results=10))
    ready.release()
    turn = 0
    while not stop.is_set():
        try:
            memory.store_episode(tarnu.PyNewEpisode(sentence(rng), "user", f"w{index}", START + 10**7 + turn))
            stored += 1
            if turn % 10 == 9:
                memory.query(tarnu.PyQuery(sentence(rng, 5), max_results=10))
                queried += 1
        except RuntimeError as error:
            failed += 1
            errors[str(error)] = errors.get(str(error), 0) + 1
        turn += 1
        time.sleep(pause)
    results.put((stored, queried, failed, errors))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--turns", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--pause-ms", type=float, default=20.0)
    args = parser.parse_args()

    context = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "shared.db")
        start = time.perf_counter()
        build(path, args.turns)
        print(f"{args.turns} turns with {DIMENSION}-dimensional vectors stored in {time.perf_counter() - start:.1f} s")

        memory = tarnu.Tarnu(path)
        memory.set_embedding_provider(HashProvider())
        rng = np.random.default_rng(3)
        texts = [sentence(rng, 5) for _ in range(args.queries)]
        start = time.perf_counter()
        memory.query(tarnu.PyQuery(texts[0], max_results=10))
        print(f"first query (loads the vectors into memory): {(time.perf_counter() - start) * 1000:.0f} ms")

        alone, alone_cpu = timed_queries(memory, texts)

        ready = context.Semaphore(0)
        stop = context.Event()
        results = context.Queue()
        writers = [
            context.Process(target=writer, args=(path, i, args.pause_ms / 1000, ready, stop, results))
            for i in range(args.writers)
        ]
        for process in writers:
            process.start()
        for _ in writers:
            if not ready.acquire(timeout=600):
                raise SystemExit("a writer did not start")
        start = time.perf_counter()
        loaded, loaded_cpu = timed_queries(memory, texts)
        seconds = time.perf_counter() - start
        stop.set()
        outcomes = [results.get(timeout=600) for _ in writers]
        for process in writers:
            process.join()

    print(f"\n{args.queries} queries (words and a vector, max_results=10) in this process; latency in ms")
    print(f"{'':<14}{'p50':>9}{'p95':>9}{'mean':>9}{'cpu mean':>10}")
    for name, samples, cpu in (("alone", alone, alone_cpu), (f"{args.writers} writers", loaded, loaded_cpu)):
        print(
            f"{name:<14}{percentile(samples, 50):>9.1f}{percentile(samples, 95):>9.1f}"
            f"{statistics.mean(samples):>9.1f}{cpu:>10.1f}"
        )
    print(
        f"{'ratio':<14}{percentile(loaded, 50) / percentile(alone, 50):>9.2f}"
        f"{percentile(loaded, 95) / percentile(alone, 95):>9.2f}{statistics.mean(loaded) / statistics.mean(alone):>9.2f}"
        f"{loaded_cpu / alone_cpu:>10.2f}"
    )
    stored = sum(o[0] for o in outcomes)
    queried = sum(o[1] for o in outcomes)
    failed = sum(o[2] for o in outcomes)
    print(
        f"\nwriters, during the {seconds:.1f} s under load and their start-up: {stored} turns stored, "
        f"{queried} queries answered, {failed} calls failed"
    )
    errors = {}
    for outcome in outcomes:
        for message, count in outcome[3].items():
            errors[message] = errors.get(message, 0) + count
    for message, count in errors.items():
        print(f"  {count} x {message}")


if __name__ == "__main__":
    main()
