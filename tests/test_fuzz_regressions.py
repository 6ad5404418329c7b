"""Plain regression tests for faults that the property-based tests found."""

import os
import subprocess
import sys
import textwrap

import tarnu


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
                          env={"PYTHONPATH": os.path.dirname(tarnu.__file__)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[('episode', 2, 2.0)] [('episode', 2, 2.0)]"
