"""What asking about contradictions costs a dream at 10,000 pieces of knowledge.

A memory is filled with 10,000 pieces of knowledge written from LoCoMo text
(its sentences, pairs of consecutive sentences and whole turns), once with
384-dimensional vectors and once without. Then, from copies of the same file,
new batches of turns are consolidated, and whole dreams run, by a provider
that cannot answer contradictions (the memory asks it nothing) and by one
that answers every pair it is asked "no" (the memory looks for every item's
candidates and asks). The time spent inside the provider is taken out of
both, so the figures are the engine's own.

Times are the CPU time of the thread that runs the memory (time.thread_time):
the engine runs its work on the calling thread, so on a quiet machine this
is its wall time, and on a busy one it is not inflated by other processes.

The vectors come from a hashing embedder (each word adds a fixed random
vector): the candidate search costs the same whatever model made the
vectors, and this one embeds 10,000 texts in a second.

Usage: bench_contradictions.py [--nodes N] [--trials K]
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
from types import SimpleNamespace

# One thread for the vectors' arithmetic, so that nothing else runs beside
# the memory's thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarnu  # noqa: E402
from locomo import conversations, turns  # noqa: E402

DIMENSION = 384
SENTENCE = re.compile(r"(?<=[.!?])\s+")


class HashingEmbedder:
    """Each word adds its own fixed random vector; the sum, normalised."""

    name = "hashing-384"

    def __init__(self):
        self.words = {}
        self.seconds = 0.0

    def _word(self, word):
        vector = self.words.get(word)
        if vector is None:
            rng = np.random.default_rng(abs(hash(word)) % (2**32))
            vector = self.words[word] = rng.standard_normal(DIMENSION).astype(np.float32)
        return vector

    def embed(self, text):
        start = time.thread_time()
        total = np.zeros(DIMENSION, dtype=np.float32)
        for word in re.findall(r"\w+", text.lower()):
            total += self._word(word)
        norm = float(np.linalg.norm(total))
        self.seconds += time.thread_time() - start
        return total / norm if norm > 0 else total

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]


class Provider:
    """Each turn of a batch is one fact; time spent here is kept apart."""

    def __init__(self):
        self.seconds = 0.0
        self.pairs = 0

    def extract_knowledge(self, episodes):
        start = time.thread_time()
        items = [SimpleNamespace(content=e.content, node_type="fact", confidence=0.8, source_episodes=[e.id])
                 for e in episodes]
        self.seconds += time.thread_time() - start
        return items

    def extract_impressions(self, interaction):
        return []


class AskedProvider(Provider):
    """The same, and it answers every contradiction question "no"."""

    def detect_contradictions(self, pairs):
        start = time.thread_time()
        self.pairs += len(pairs)
        answers = [False] * len(pairs)
        self.seconds += time.thread_time() - start
        return answers


def knowledge_texts(count):
    """`count` distinct texts from the conversations: sentences, then pairs
    of consecutive sentences, then whole turns."""
    sentences, pairs, whole = [], [], []
    for conversation in conversations():
        for turn in turns(conversation):
            said = turn.text.split(": ", 1)[-1]
            parts = [p for p in SENTENCE.split(said) if len(p.split()) >= 4]
            sentences.extend(parts)
            pairs.extend(" ".join(parts[i:i + 2]) for i in range(len(parts) - 1))
            whole.append(turn.text)
    seen, texts = set(), []
    for text in sentences + pairs + whole:
        if text not in seen:
            seen.add(text)
            texts.append(text)
    if len(texts) < count:
        raise SystemExit(f"only {len(texts)} distinct texts; ask for fewer nodes")
    return texts[:count]


def build(path, texts, embedder):
    """A memory holding one fact per text (consolidated from one turn each)."""
    memory = tarnu.Tarnu(path)
    if embedder is not None:
        memory.set_embedding_provider(embedder)
    episodes = [tarnu.PyNewEpisode(text, "user", f"setup-{i // 50}", 1_600_000_000 + i * 60)
                for i, text in enumerate(texts)]
    for start in range(0, len(episodes), 1000):
        memory.store_episodes(episodes[start:start + 1000])
    memory.set_consolidation_provider(Provider())
    memory.consolidate(max_batches=None)
    return memory.status().semantic_node_count


def new_turns(trial, count=10):
    return [tarnu.PyNewEpisode(f"Trial {trial} turn {i}: I live in town {trial * count + i} near the river now.",
                               "user", f"trial-{trial}", 1_700_000_000 + trial * 3600 + i * 60)
            for i in range(count)]


def measure(base, workdir, provider_class, embedder, trials, what):
    """Engine seconds per run of `what` ("batch" or "dream") over `trials`
    runs, each on new turns, in a copy of the memory at `base`."""
    path = os.path.join(workdir, f"{provider_class.__name__}-{what}.db")
    shutil.copy(base, path)
    memory = tarnu.Tarnu(path)
    if embedder is not None:
        memory.set_embedding_provider(embedder)
    provider = provider_class()
    memory.set_consolidation_provider(provider)
    memory.query(tarnu.PyQuery("warm the copies", 5, learn=False))
    if what == "dream":
        # The first dream merges the setup's near-duplicates: not timed.
        memory.dream(max_batches=None)
    times = []
    for trial in range(trials):
        memory.store_episodes(new_turns(trial))
        provider_before = provider.seconds
        embed_before = embedder.seconds if embedder is not None else 0.0
        start = time.thread_time()
        if what == "batch":
            memory.consolidate(max_batches=1)
        else:
            memory.dream(max_batches=None)
        elapsed = time.thread_time() - start
        outside = provider.seconds - provider_before
        if embedder is not None:
            outside += embedder.seconds - embed_before
        times.append(elapsed - outside)
    return statistics.median(times), provider.pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=10_000)
    parser.add_argument("--trials", type=int, default=20)
    args = parser.parse_args()
    texts = knowledge_texts(args.nodes)
    print(f"{args.nodes} pieces of knowledge, {args.trials} runs each; medians of the engine's own CPU time "
          "(provider and embedder excluded)\n")
    print(f"{'':24} {'without asking':>15} {'asking':>12} {'ratio':>7} {'pairs asked':>12}")
    with tempfile.TemporaryDirectory() as workdir:
        for label, embedder in [("384-d vectors", HashingEmbedder()), ("no vectors", None)]:
            base = os.path.join(workdir, f"base-{label[:2]}.db")
            built = build(base, texts, embedder)
            for what in ("batch", "dream"):
                plain, _ = measure(base, workdir, Provider, embedder, args.trials, what)
                asked, pairs = measure(base, workdir, AskedProvider, embedder, args.trials, what)
                name = f"{label}, per {what}"
                print(f"{name:24} {plain * 1000:12.1f} ms {asked * 1000:9.1f} ms {asked / plain:6.2f}x "
                      f"{pairs:12d}")
            print(f"{'':24} ({built} live pieces of knowledge at the start)")


if __name__ == "__main__":
    main()
