"""Query throughput from 1, 2 and 4 threads: one memory shared by all of them
(opened with check_same_thread=False), beside one memory per thread on the
same file.

A file memory of --turns turns (20,000 by default, words only) is built once.
Then, for each thread count, every thread runs --queries queries of a few
words (max_results=10, learn=False, so that no query writes) as fast as it
can, started together:

  shared        one memory; its calls run one at a time under its lock, so
                the engine work of the threads is serialised, and a thread
                that waits gives up the interpreter lock meanwhile;
  per thread    each thread opens its own memory on the file (its own
                connection), so the engine work of the threads overlaps as far
                as the cores allow.

Printed for each: queries per second over all threads, and the ratio to one
thread. On a machine with fewer cores than threads, per-thread memories
cannot scale past the cores either.

Then the same from an event loop, and over MCP:

  AsyncMemory   1, 2 and 4 tasks on one loop, each awaiting --queries queries
                of one AsyncMemory (tarnu_tools.aio), whose one thread answers
                them in turn;
  MCP recall    --round-trips calls of the server's `recall` tool, one after
                another from one client, over stdio and over Streamable HTTP
                (tarnu mcp, a process of its own): round trips per second.

Run: make bench-threads
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_threads.py --turns 5000 --queries 200
      --round-trips 100)
"""

import argparse
import asyncio
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import tarnu
from bench_concurrent_query import START, WORDS
from tarnu_tools.aio import AsyncMemory

# The token of the HTTP server this bench starts, and only of it.
TOKEN = "bench-" + os.urandom(16).hex()

THREAD_COUNTS = (1, 2, 4)


def build(path, turns):
    generator = random.Random(1)
    memory = tarnu.Tarnu(path)
    for done in range(0, turns, 1000):
        memory.store_episodes([
            tarnu.PyNewEpisode(" ".join(generator.choices(WORDS, k=12)), "user", f"s{i // 50}", START + i)
            for i in range(done, min(done + 1000, turns))])
    memory.close()


def query_texts(count, seed):
    generator = random.Random(seed)
    return [" ".join(generator.choices(WORDS, k=3)) for _ in range(count)]


def throughput(memories, queries):
    """Queries per second over all threads, thread i querying memories[i]
    `queries` times; the threads start together."""
    texts = [query_texts(queries, seed) for seed in range(len(memories))]
    ready = threading.Barrier(len(memories) + 1)
    failures = []

    def run(memory, mine):
        ready.wait()
        try:
            for text in mine:
                memory.query(tarnu.PyQuery(text, max_results=10, learn=False))
        except Exception as error:  # reported below, with the figures
            failures.append(repr(error))

    threads = [threading.Thread(target=run, args=(memory, mine)) for memory, mine in zip(memories, texts)]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    took = time.perf_counter() - start
    if failures:
        raise SystemExit(f"queries failed: {failures[:3]}")
    return len(memories) * queries / took


def async_throughput(path, tasks, queries):
    """Queries per second of `tasks` tasks on one loop, each awaiting
    `queries` queries of one AsyncMemory."""
    texts = [query_texts(queries, seed) for seed in range(tasks)]

    async def run():
        async with AsyncMemory(path) as memory:
            await memory.query(tarnu.PyQuery("warm", learn=False))

            async def task(mine):
                for text in mine:
                    await memory.query(tarnu.PyQuery(text, max_results=10, learn=False))

            start = time.perf_counter()
            await asyncio.gather(*(task(mine) for mine in texts))
            return tasks * queries / (time.perf_counter() - start)

    return asyncio.run(run())


def mcp_round_trips(path, round_trips, http):
    """`recall` calls per second, one after another, from one client of
    `tarnu mcp PATH` over stdio, or with `http` over Streamable HTTP."""
    from mcp import Client, StdioServerParameters
    from mcp.client.streamable_http import streamable_http_client
    from mcp.shared._httpx_utils import create_mcp_http_client

    command = [sys.executable, "-m", "tarnu_tools", "mcp", path]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    server = None
    if http:
        server = subprocess.Popen([*command, "--http", "127.0.0.1:0"], env={**env, "TARNU_MCP_TOKEN": TOKEN},
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url = re.search(r"serving (http://\S+)", server.stderr.readline()).group(1)

    async def run():
        if http:
            client_http = create_mcp_http_client(headers={"Authorization": f"Bearer {TOKEN}"})
            client = Client(streamable_http_client(url, http_client=client_http))
        else:
            client_http = None
            client = Client(StdioServerParameters(command=command[0], args=command[1:], env=env))
        async with client:
            await client.call_tool("recall", {"query": "warm"})
            start = time.perf_counter()
            for text in query_texts(round_trips, 99):
                result = await client.call_tool("recall", {"query": text})
                if result.is_error or not json.loads(result.content[0].text)["results"]:
                    raise SystemExit(f"recall failed: {result.content[0].text}")
            rate = round_trips / (time.perf_counter() - start)
        if client_http is not None:
            await client_http.aclose()
        return rate

    try:
        return asyncio.run(run())
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            server.communicate(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--turns", type=int, default=20_000)
    parser.add_argument("--queries", type=int, default=500, help="queries per thread, or per task")
    parser.add_argument("--round-trips", type=int, default=500, help="MCP recall calls over each transport")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "threads.db")
        build(path, args.turns)
        print(f"{args.turns:,} turns, {args.queries} queries per thread, {os.cpu_count()} cores")
        baseline = {}
        for threads in THREAD_COUNTS:
            shared = tarnu.Tarnu(path, check_same_thread=False)
            shared.query(tarnu.PyQuery("warm", learn=False))
            rates = {"shared": throughput([shared] * threads, args.queries)}
            shared.close()
            # Opened here, queried there: each memory is the only one its
            # thread uses.
            own = [tarnu.Tarnu(path, check_same_thread=False) for _ in range(threads)]
            for memory in own:
                memory.query(tarnu.PyQuery("warm", learn=False))
            rates["per thread"] = throughput(own, args.queries)
            for memory in own:
                memory.close()
            for kind, rate in rates.items():
                baseline.setdefault(kind, rate)
                print(f"  {threads} thread{'s' if threads > 1 else ' '}  {kind:<10}  {rate:8,.0f} queries/s"
                      f"  ({rate / baseline[kind]:.2f}x one thread)")
        for tasks in THREAD_COUNTS:
            rate = async_throughput(path, tasks, args.queries)
            baseline.setdefault("async", rate)
            print(f"  {tasks} task{'s' if tasks > 1 else ' '}    AsyncMemory {rate:8,.0f} queries/s"
                  f"  ({rate / baseline['async']:.2f}x one task)")
        print(f"MCP recall, {args.round_trips} round trips one after another:")
        for name, http in (("stdio", False), ("HTTP", True)):
            print(f"  {name:<5}  {mcp_round_trips(path, args.round_trips, http):8,.0f} round trips/s")


if __name__ == "__main__":
    main()
