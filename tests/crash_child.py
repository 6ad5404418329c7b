"""Child process of the crash test: works on one file memory until killed.

Usage: crash_child.py PATH KEY SEED RUN  (KEY "" opens the file unencrypted)

It stores turns (one at a time and in lists), queries and dreams in a random
loop, and writes one JSON object per line to stdout, flushed at once, so that
the parent knows, whenever it kills this process, what had returned:

  {"ev": "ready"}                                   the memory is open
  {"ev": "begin", "op": OP, "turns": [CONTENT...]}  an operation starts
  {"ev": "stored", "id": ID, "content": CONTENT}    store_episode(s) returned it
  {"ev": "batch", "tag": TAG, "ids": [ID...]}       the provider was asked
  {"ev": "end", "op": OP}                           the operation returned

OP is "store", "store_many", "query" or "dream". The provider is
deterministic: for each batch it proposes one fact per turn, with a vector,
and one gist citing every turn of the batch, all tagged "[TAG]" so that the
parent can tell which nodes came from which provider call.
"""

import json
import math
import random
import sys
import time
from types import SimpleNamespace

import tarnu

DIMENSION = 64
TOPICS = 4
WORDS = ("garden tomato basil river bicycle violin harbour lantern pepper orchard "
         "glacier meadow copper falcon thunder saffron pebble quartz willow ember").split()


def emit(**event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def fact_vector(episode_id):
    """Unit vector made of a strong topic direction (one of TOPICS) and seeded
    noise: facts of one topic lie about 0.8 apart, enough for categories to
    form, and never reach the 0.95 of duplicate merging, so no fact is merged
    away and the parent can count a batch's nodes."""
    rng = random.Random(episode_id)
    noise = [rng.gauss(0.0, 1.0) for _ in range(DIMENSION)]
    norm = math.sqrt(sum(x * x for x in noise))
    vector = [0.44 * x / norm for x in noise]
    vector[episode_id % TOPICS] += 0.9
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector]


class TaggingProvider:
    def __init__(self, run, rng):
        self.run = run
        self.calls = 0
        self.rng = rng

    def extract_knowledge(self, episodes):
        self.calls += 1
        tag = f"r{self.run}c{self.calls}"
        ids = [e.id for e in episodes]
        emit(ev="batch", tag=tag, ids=ids)
        # A model takes its time: the write lock is held meanwhile, which
        # widens the window in which a kill lands inside the transaction.
        time.sleep(self.rng.uniform(0.0, 0.01))
        items = [SimpleNamespace(content=f"[{tag}] fact of turn {e.id}", node_type="fact", confidence=0.7,
                                 source_episodes=[e.id], embedding=fact_vector(e.id)) for e in episodes]
        items.append(SimpleNamespace(content=f"[{tag}] gist", node_type="event", confidence=0.5,
                                     source_episodes=ids))
        return items

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def turn_text(rng, run, n):
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
    # Quotes, accents and a character beyond the BMP go through as stored.
    return f"run {run} turn {n}: {words} — l'été 🌱 \"{rng.randint(0, 10**9)}\""


def main():
    path, key, seed, run = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    memory = tarnu.Tarnu.open_encrypted(path, key) if key else tarnu.Tarnu(path)
    memory.set_consolidation_provider(TaggingProvider(run, rng))
    emit(ev="ready")
    n = 0
    clock = 1_767_000_000 + run * 100_000
    while True:
        roll = rng.random()
        if roll < 0.45:
            n += 1
            clock += 1
            content = turn_text(rng, run, n)
            emit(ev="begin", op="store", turns=[content])
            turn = memory.store_episode(tarnu.PyNewEpisode(content, "user", f"s{run}", clock))
            emit(ev="stored", id=turn, content=content)
            emit(ev="end", op="store")
        elif roll < 0.6:
            contents = []
            for _ in range(rng.randint(2, 6)):
                n += 1
                contents.append(turn_text(rng, run, n))
            emit(ev="begin", op="store_many", turns=contents)
            episodes = []
            for content in contents:
                clock += 1
                episodes.append(tarnu.PyNewEpisode(content, "assistant", f"s{run}", clock))
            turns = memory.store_episodes(episodes)
            for turn, content in zip(turns, contents):
                emit(ev="stored", id=turn, content=content)
            emit(ev="end", op="store_many")
        elif roll < 0.8:
            emit(ev="begin", op="query", turns=[])
            memory.query(tarnu.PyQuery(" ".join(rng.sample(WORDS, 3)), max_results=8))
            emit(ev="end", op="query")
        else:
            emit(ev="begin", op="dream", turns=[])
            memory.dream()
            emit(ev="end", op="dream")


if __name__ == "__main__":
    main()
