"""Recall before and after dreaming, on the LoCoMo conversations.

Each conversation is stored in two memories. One answers every question of
categories 1 to 4 in turn, as it is. The other first dreams with the example
rule provider until no turn is left to offer (`dream(max_batches=None)`),
then answers the same questions in turn. Both are asked with max_results 10,
words only (no embedding provider) and with the e5 model of
examples/embeddings.py installed, which then also embeds the knowledge the
dream distils.

A knowledge result counts as retrieving the turns it came from
(`knowledge_sources`); a turn counts once however many results bring it.
Recall@k is the mean share of a question's evidence turns among what the
first k results bring. The time the dreams took is printed beside.

Vectors come from the cache that bench/locomo_recall.py fills (kind, model
and text); knowledge texts the cache lacks are embedded once and kept.

    make bench-locomo-dream
    python bench/locomo_dream.py --conversations 26 30
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import tarnu  # noqa: E402
from bench_dream import TimedProvider  # noqa: E402
from locomo import conversations  # noqa: E402
from locomo_recall import MODEL, Conversation, brought, make_e5, warm  # noqa: E402
from vector_cache import CachedProvider, VectorCache, default_path  # noqa: E402

MAX_RESULTS = 10
KS = (5, 10)


class Row:
    def __init__(self, name):
        self.name = name
        self.count = 0
        self.sums = {k: 0.0 for k in KS}
        self.knowledge_results = 0
        self.results = 0
        self.seconds = 0.0

    def add(self, question, brought):
        """`brought`: per result, in order, the set of dia_ids it brings."""
        evidence = set(question.evidence)
        self.count += 1
        for k in KS:
            found = set().union(*brought[:k]) if brought[:k] else set()
            self.sums[k] += len(evidence & found) / len(evidence)

    def recall(self, k):
        return self.sums[k] / self.count if self.count else 0.0


class Dreams:
    """What the dreams did, summed over conversations."""

    def __init__(self):
        self.seconds = 0.0
        self.provider_seconds = 0.0
        self.turns = 0
        self.knowledge = 0
        self.turns_left = 0


def ask_in_turn(memory, conversation, dia_of, row):
    for question in conversation.questions:
        results = memory.query(tarnu.PyQuery(question.text, max_results=MAX_RESULTS))
        row.add(question, brought(memory, results, dia_of, row))


def run(conversation, provider, before, after, dreams, gist):
    episodes = [tarnu.PyNewEpisode(t.text, "user", t.session, t.timestamp) for t in conversation.turns]
    for row, dream in ((before, False), (after, True)):
        start = time.perf_counter()
        memory = tarnu.Tarnu.in_memory()
        if provider is not None:
            memory.set_embedding_provider(provider)
        dia_of = dict(zip(memory.store_episodes(episodes), (t.dia_id for t in conversation.turns)))
        if dream:
            rules = TimedProvider(gist=gist)
            memory.set_consolidation_provider(rules)
            began = time.perf_counter()
            memory.dream(max_batches=None)
            dreams.seconds += time.perf_counter() - began
            dreams.provider_seconds += rules.seconds
            dreams.turns += len(episodes)
            dreams.knowledge += memory.status().semantic_node_count
            dreams.turns_left += memory.consolidation_backlog()
        ask_in_turn(memory, conversation, dia_of, row)
        row.seconds += time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--conversations", nargs="*", help="names such as 26 41 (default: all)")
    parser.add_argument("--cache", default=default_path(MODEL), help="vector cache file (default: %(default)s)")
    parser.add_argument("--words-only", action="store_true", help="skip the e5 rows")
    parser.add_argument("--no-gist", action="store_true",
                        help="the rule provider without its gist of each batch, which cites every turn")
    args = parser.parse_args()

    loaded = [Conversation(name) for name in (args.conversations or conversations())]
    rows = {}
    dreams = {}
    setups = [("words only", None)]
    if not args.words_only:
        cache = VectorCache(args.cache, MODEL)
        warm(cache, make_e5, loaded, 64)
        setups.append(("e5 (hybrid)", CachedProvider(make_e5, cache)))
    for label, provider in setups:
        before, after = Row(f"{label}, before dreaming"), Row(f"{label}, after dreaming")
        dreams[label] = Dreams()
        for conversation in loaded:
            run(conversation, provider, before, after, dreams[label], not args.no_gist)
        rows[label] = (before, after)
        if provider is not None:
            cache.save()

    turn_count = sum(len(c.turns) for c in loaded)
    question_count = sum(len(c.questions) for c in loaded)
    print(f"LoCoMo conversations {', '.join(c.name for c in loaded)}: {turn_count} turns, {question_count} "
          f"questions of categories 1-4, asked in turn of one memory per conversation, max_results {MAX_RESULTS}; "
          f"rule provider {'without' if args.no_gist else 'with'} its gist of each batch")
    print()
    print(f"{'memory':<34}{'recall@5':>10}{'recall@10':>11}{'knowledge results':>19}{'time':>9}")
    for label, (before, after) in rows.items():
        for row in (before, after):
            share = f"{row.knowledge_results / row.results:.1%}" if row.results else "-"
            print(f"{row.name:<34}{row.recall(5):>10.3f}{row.recall(10):>11.3f}{share:>19}{row.seconds:>8.1f}s")
    print()
    for label, d in dreams.items():
        print(f"dreams, {label}: {d.turns} turns -> {d.knowledge} pieces of knowledge in {d.seconds:.1f} s "
              f"({d.provider_seconds:.1f} s in the rule provider), {d.turns_left} turns left to offer")


if __name__ == "__main__":
    main()
