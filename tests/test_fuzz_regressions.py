"""Plain regression tests for faults that the property-based tests found."""

import math
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import tarnu
import tarnu_values_probe as probe


def test_neighbors_at_the_largest_depth_returns_what_the_settled_graph_holds():
    # Every round of spreading used to run however little it changed, so the
    # largest depth (2^32 - 1) held the interpreter for hours. Run in a child
    # process so that a regression fails here instead of hanging the suite.
    child = textwrap.dedent("""
        import tarnu
        memory = tarnu.Tarnu.in_memory()
        memory.store_episode(tarnu.PyNewEpisode("the dog by the river", "user", "s", 1))
        memory.store_episode(tarnu.PyNewEpisode("the dog loves the river", "user", "s", 2))
        memory.query(tarnu.PyQuery("dog river"))  # links the two turns
        print(memory.neighbors("episode", 1, 2**32 - 1), memory.neighbors("episode", 1, 1000))
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(tarnu.__file__)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[('episode', 2, 2.0)] [('episode', 2, 2.0)]"


class Answering:
    def __init__(self, items):
        self.items = items

    def extract_knowledge(self, episodes):
        return self.items


def test_a_nan_confidence_from_the_provider_gets_the_default():
    # NaN went to the database as NULL and failed the whole consolidation
    # ("NOT NULL constraint failed"), every time the same turns came up.
    memory = tarnu.Tarnu.in_memory()
    for i in range(3):
        memory.store_episode(tarnu.PyNewEpisode(f"turn {i}", "user", "s", i))
    items = [SimpleNamespace(content="not a number", confidence=math.nan, source_episodes=[1, 2, 3]),
             SimpleNamespace(content="infinite", confidence=-math.inf)]
    memory.set_consolidation_provider(Answering(items))
    assert memory.consolidate().nodes_created == 2
    assert {n.content: n.confidence for n in memory.knowledge()} == {"not a number": 1.0, "infinite": -math.inf}
    assert memory.unconsolidated_episodes() == []


def test_a_nan_valence_from_the_provider_gets_the_default():
    item = SimpleNamespace(observation="likes tea", valence=math.nan)

    class Impressions:
        def extract_impressions(self, interaction):
            return [item]

    assert probe.extract_impressions(Impressions()) == [{"domain": "general", "observation": "likes tea", "valence": 0.0}]
