"""What searching the knowledge beside the turns costs a query.

A file memory holds --turns LoCoMo turns (the conversations repeated, each
repetition's turns carrying its number as a word), without any model. The
LoCoMo questions are asked, --queries of them, ten results each, first while
the memory holds no knowledge, then after consolidation has distilled facts
from the oldest turns: a provider that proposes each turn's own text as a
fact, so that the knowledge shares the turns' words and most questions match
some of it, which makes the full-text retriever read the turns' index
statistics for the knowledge's scores. The table shows the median and the
95th percentile of the query latency from Python at each stage, and the share
of queries that returned a fact.

The temporary directory is made under TMPDIR: TMPDIR=/dev/shm takes the disk
out of the figures.

Run: make bench-knowledge-search
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_knowledge_search.py --turns 10000)
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import locomo  # noqa: E402
import tarnu  # noqa: E402


class OwnTextProvider:
    """Proposes every turn of a batch as a fact of its own text."""

    def extract_knowledge(self, episodes):
        return [SimpleNamespace(content=e.content.split(": ", 1)[-1], node_type="fact", confidence=0.8,
                                source_episodes=[e.id]) for e in episodes]


def corpus(count):
    base, questions = [], []
    for conversation in locomo.conversations():
        data = locomo.load(conversation)
        found = list(locomo.turns(conversation, data))
        base.extend(found)
        questions.extend(q.text for q in locomo.questions(data, {t.dia_id for t in found}))
    episodes = []
    for i in range(count):
        turn = base[i % len(base)]
        repetition = i // len(base)
        text = turn.text if repetition == 0 else f"{turn.text} {repetition}"
        episodes.append(tarnu.PyNewEpisode(text, "user", f"{turn.session}-{repetition}", turn.timestamp + i))
    return episodes, questions


def timed(memory, questions, count):
    latencies, with_facts = [], 0
    for i in range(count):
        query = tarnu.PyQuery(questions[i % len(questions)], max_results=10)
        start = time.perf_counter()
        results = memory.query(query)
        latencies.append((time.perf_counter() - start) * 1000.0)
        with_facts += any(r.node_type == "semantic" for r in results)
    latencies.sort()
    return statistics.median(latencies), latencies[int(0.95 * (len(latencies) - 1))], with_facts / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=10_000)
    parser.add_argument("--facts", type=int, default=2_000, help="facts distilled before the second stage")
    parser.add_argument("--queries", type=int, default=300)
    args = parser.parse_args()

    episodes, questions = corpus(args.turns)
    with tempfile.TemporaryDirectory() as folder:
        memory = tarnu.Tarnu(os.path.join(folder, "memory.db"))
        for start in range(0, len(episodes), 1000):
            memory.store_episodes(episodes[start:start + 1000])
        timed(memory, questions, 5)  # warm-up
        print(f"{args.turns} turns, {args.queries} LoCoMo questions, 10 results, no model; ms per query")
        print(f"{'knowledge':>10} {'p50':>8} {'p95':>8} {'with a fact':>12}")
        p50, p95, share = timed(memory, questions, args.queries)
        print(f"{0:>10} {p50:8.3f} {p95:8.3f} {share:12.2f}")

        memory.set_consolidation_provider(OwnTextProvider())
        while memory.status().semantic_node_count < args.facts:
            if memory.consolidate().nodes_created == 0:
                break
        facts = memory.status().semantic_node_count
        p50, p95, share = timed(memory, questions, args.queries)
        print(f"{facts:>10} {p50:8.3f} {p95:8.3f} {share:12.2f}")
        del memory
        gc.collect()


if __name__ == "__main__":
    main()
