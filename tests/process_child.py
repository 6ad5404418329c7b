"""Worker of the many-process test: stores and queries one file memory until a
deadline, beside other workers doing the same, then prints one JSON line.

Usage: process_child.py PATH WORKER START SECONDS DREAM
  START    Unix time at which every worker opens the file at once
  SECONDS  how long to work after opening
  DREAM    "1": this worker also dreams now and then

The line: {"stored": [[ID, CONTENT], ...], "failures": [[OP, MESSAGE], ...],
"ops": {OP: COUNT}, "slowest": {OP: SECONDS}}.
"""

import collections
import json
import random
import sys
import time
from types import SimpleNamespace

import tarnu


class GistProvider:
    """One gist per batch, citing every turn of it."""

    def extract_knowledge(self, episodes):
        return [SimpleNamespace(content=f"gist of {len(episodes)} turns", node_type="event",
                                source_episodes=[e.id for e in episodes])]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def main():
    path, worker, start, seconds, dreams = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), \
        sys.argv[5] == "1"
    rng = random.Random(worker)
    stored, failures = [], []
    ops, slowest = collections.Counter(), collections.defaultdict(float)
    time.sleep(max(0.0, start - time.time()))

    def timed(op, call):
        began = time.monotonic()
        try:
            return call()
        except RuntimeError as error:
            failures.append([op, str(error)])
            return None
        finally:
            ops[op] += 1
            slowest[op] = max(slowest[op], time.monotonic() - began)

    memory = timed("open", lambda: tarnu.Tarnu(path))
    if memory is not None:
        memory.set_consolidation_provider(GistProvider())
        deadline = time.monotonic() + seconds
        n = 0
        while time.monotonic() < deadline:
            roll = rng.random()
            if roll < 0.55:
                n += 1
                content = f"worker {worker} turn {n} tomato basil {rng.randrange(10**6)}"
                turn = timed("store_episode", lambda: memory.store_episode(
                    tarnu.PyNewEpisode(content, "user", f"w{worker}", 1767000000 + n)))
                if turn is not None:
                    stored.append([turn, content])
            elif roll < 0.65:
                contents = []
                for _ in range(rng.randint(2, 5)):
                    n += 1
                    contents.append(f"worker {worker} turn {n} pepper orchard {rng.randrange(10**6)}")
                turns = timed("store_episodes", lambda: memory.store_episodes(
                    [tarnu.PyNewEpisode(c, "assistant", f"w{worker}", 1767000000 + n) for c in contents]))
                if turns is not None:
                    stored.extend([t, c] for t, c in zip(turns, contents))
            elif roll < 0.95 or not dreams:
                timed("query", lambda: memory.query(tarnu.PyQuery(rng.choice(["tomato", "orchard pepper",
                                                                              "basil turn"]), 5)))
            else:
                timed("dream", memory.dream)
    print(json.dumps({"stored": stored, "failures": failures, "ops": ops, "slowest": slowest}))


if __name__ == "__main__":
    main()
