"""Worker of the slow-provider test: one role per process, steered by lines on
stdin and reporting by lines on stdout.

Usage: slow_provider_child.py PATH ROLE
  consolidate  consolidates once with a provider that prints "providing" when
               it is called and returns only when a line arrives on stdin;
               then prints the report as JSON
  store        stores a turn every 50 ms, printing "storing" after the first,
               until a line arrives on stdin; then prints
               {"stored": [[ID, CONTENT], ...], "failures": [MESSAGE, ...]}
"""

import json
import select
import sys

import tarnu
from process_child import GistProvider


class WaitingProvider(GistProvider):
    """Cites the whole batch, once the test lets it answer."""

    def extract_knowledge(self, episodes):
        print("providing", flush=True)
        sys.stdin.readline()
        return super().extract_knowledge(episodes)


def consolidate(memory):
    memory.set_consolidation_provider(WaitingProvider())
    report = memory.consolidate()
    print(json.dumps({"episodes_processed": report.episodes_processed, "nodes_created": report.nodes_created}),
          flush=True)


def store(memory):
    stored, failures = [], []
    n = 0
    while True:
        n += 1
        content = f"stored beside the provider {n}"
        try:
            stored.append([memory.store_episode(tarnu.PyNewEpisode(content, "user", "beside", 1767000000 + n)),
                           content])
        except RuntimeError as error:
            failures.append(str(error))
        if n == 1:
            print("storing", flush=True)
        # Waits 50 ms for the line that ends the run.
        if select.select([sys.stdin], [], [], 0.05)[0]:
            break
    print(json.dumps({"stored": stored, "failures": failures}), flush=True)


def main():
    path, role = sys.argv[1], sys.argv[2]
    {"consolidate": consolidate, "store": store}[role](tarnu.Tarnu(path))


if __name__ == "__main__":
    main()
