"""The dream cycle over a real conversation: every turn of a LoCoMo
conversation is stored, then `dream` runs with the example rule provider until
no turn is left to offer. Prints the time per dream (the provider's
share apart) and what the memory holds at the end.

    make bench-dream                       # conversation 26
    python bench/bench_dream.py --conversation 41
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import tarnu  # noqa: E402
from locomo import turns  # noqa: E402
from rule_provider import RuleProvider  # noqa: E402


class TimedProvider(RuleProvider):
    """The rule provider, keeping the time spent in it: distilling knowledge
    and, when the rule provider answers them, the questions about
    contradictions."""

    seconds = 0.0
    _depth = 0

    def _timed(self, call, *args):
        # A method that calls another timed one is counted once.
        self._depth += 1
        start = time.perf_counter()
        try:
            return call(*args)
        finally:
            self._depth -= 1
            if self._depth == 0:
                self.seconds += time.perf_counter() - start

    def extract_knowledge(self, episodes):
        return self._timed(super().extract_knowledge, episodes)

    def __getattribute__(self, name):
        # Only the methods the rule provider has: a provider without them is
        # never asked about contradictions, and must not seem to have them.
        method = super().__getattribute__(name)
        if name in ("detect_contradiction", "detect_contradictions"):
            return lambda *args: self._timed(method, *args)
        return method


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--conversation", default="26")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        memory = tarnu.Tarnu(os.path.join(workdir, "dream.db"))
        stored = 0
        for turn in turns(args.conversation):
            memory.store_episode(tarnu.PyNewEpisode(turn.text, "user", turn.session, turn.timestamp))
            stored += 1
        provider = TimedProvider()
        memory.set_consolidation_provider(provider)

        times, merged, discovered, split = [], 0, 0, 0
        # Until a dream finds nothing left to offer (turns a provider passed
        # over, or fewer than a batch needs, stay unconsolidated for good).
        while True:
            start = time.perf_counter()
            report = memory.dream()
            if report.consolidation.episodes_processed == 0:
                break
            times.append(time.perf_counter() - start)
            merged += report.transformation.duplicates_merged
            discovered += report.transformation.categories_discovered
            split += report.transformation.categories_split

        status = memory.status()
        total = sum(times)
        print(f"LoCoMo conversation {args.conversation}: {stored} turns, file memory")
        print(f"  dreams until nothing is left to offer: {len(times)}")
        print(f"  time per dream: median {1000 * statistics.median(times):.1f} ms, "
              f"max {1000 * max(times):.1f} ms, total {total:.2f} s "
              f"(provider {provider.seconds:.2f} s, engine {total - provider.seconds:.2f} s)")
        print(f"  knowledge {status.semantic_node_count} nodes, {status.category_count} categories, "
              f"{status.link_count} links, {status.embedding_count} vectors")
        print(f"  over all dreams: {merged} duplicates merged, {discovered} categories discovered, "
              f"{split} split")


if __name__ == "__main__":
    main()
