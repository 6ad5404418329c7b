"""The consolidation provider of tests/test_mcp.py's idle dreaming, run
inside the server process: each batch it is offered is told to the test,
with the moment it began (time.monotonic, one clock for every process of the
machine), as a JSON line on the FIFO that TARNU_TEST_DREAM_FIFO names."""

import json
import os
import time
from types import SimpleNamespace


class Recorder:
    def extract_knowledge(self, batch):
        started = time.monotonic()
        line = json.dumps({"started": started, "turns": [e.id for e in batch]}) + "\n"
        # The test holds the FIFO open, so this open never waits.
        fd = os.open(os.environ["TARNU_TEST_DREAM_FIFO"], os.O_WRONLY)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
        return [SimpleNamespace(content="We talked about the cat", source_episodes=[e.id for e in batch])]
