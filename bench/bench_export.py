"""Export and import speed of a whole memory, and the import's peak memory.

A file memory is filled with --turns turns (default 100,000): the LoCoMo
conversations' turns, replayed as often as it takes, each replay under
sessions of its own; every turn carries a random 384-dimensional vector
(uniform in [-1, 1), fixed seed) given with the turn, in place of a model's.
Turns are stored 1,000 per store_episodes call. That is the set-up; then:

  export          Tarnu.export of the memory: rows per second, MB per second
                  (of the file written) and the file's size;
  sqlite3 + json  the same tables read through Python's sqlite3 module and
                  written as JSON arrays with json.dumps (blobs as base64),
                  row by row: the most direct way a user would dump the file;
                  shown as a ratio to the export's time;
  import          Tarnu.import_file of that file into a new file memory, in a
                  child process: rows and MB per second, and the child's peak
                  resident set (VmHWM) before and after the import. The
                  import streams: its peak does not grow with the file.

Temporary files go under TMPDIR (TMPDIR=/dev/shm takes the disk out).

Run: make bench-export
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_export.py --turns 100000)
"""

import argparse
import base64
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy

import tarnu

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import locomo  # noqa: E402

DIMENSION = 384
BATCH = 1000


def locomo_turns(count):
    """`count` turns (role, session, timestamp, text), LoCoMo's replayed."""
    source = [turn for conversation in locomo.conversations() for turn in locomo.turns(conversation)]
    made = []
    replay = 0
    while len(made) < count:
        for i, turn in enumerate(source[: count - len(made)]):
            made.append(("user" if i % 2 == 0 else "assistant", f"r{replay}-{turn.session}",
                         turn.timestamp + replay * 10_000_000, turn.text))
        replay += 1
    return made


def build(path, count):
    memory = tarnu.Tarnu(path)
    rng = numpy.random.default_rng(7)
    turns = locomo_turns(count)
    for start in range(0, count, BATCH):
        vectors = rng.uniform(-1.0, 1.0, size=(min(BATCH, count - start), DIMENSION)).astype(numpy.float32)
        memory.store_episodes([tarnu.PyNewEpisode(text, role, session, timestamp, embedding=vector.tolist())
                               for (role, session, timestamp, text), vector in zip(turns[start:start + BATCH], vectors)])
    return memory


def sqlite3_json_dump(database, path):
    """Every table the export carries, through sqlite3 and json.dumps."""
    with open(os.path.join(os.path.dirname(path), "tables.json")) as f:
        tables = json.load(f)
    connection = sqlite3.connect(database)
    rows = 0
    with open(path, "w", encoding="utf-8") as out:
        for table, key in tables:
            for row in connection.execute(f'SELECT * FROM "{table}" ORDER BY {key}'):
                out.write(json.dumps([base64.b64encode(v).decode() if isinstance(v, bytes) else v for v in row],
                                     separators=(",", ":")))
                out.write("\n")
                rows += 1
    connection.close()
    return rows


IMPORT_CHILD = r"""
import resource, sys, time
import tarnu

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
memory = tarnu.Tarnu(sys.argv[2])
before = peak()
start = time.perf_counter()
lines = memory.import_file(sys.argv[1])
took = time.perf_counter() - start
print(lines, took, before, peak())
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--turns", type=int, default=100_000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "source.db")
        start = time.perf_counter()
        memory = build(source, args.turns)
        print(f"set-up: {args.turns:,} turns with {DIMENSION}-dim random vectors stored in "
              f"{time.perf_counter() - start:.1f} s")

        exported = os.path.join(directory, "export.jsonl")
        start = time.perf_counter()
        lines = memory.export(exported)
        export_time = time.perf_counter() - start
        size = os.path.getsize(exported)
        with open(exported, "rb") as f:
            f.seek(max(0, size - 200))
            rows = json.loads(f.read().split(b"\n")[-2])["rows"]
            f.seek(0)
            tables = [(json.loads(line)["table"], "rowid" if json.loads(line)["table"] != "sqlite_sequence" else "name")
                      for line in f if line.startswith(b'{"table"')]
        with open(os.path.join(directory, "tables.json"), "w") as f:
            json.dump(tables, f)
        del memory

        start = time.perf_counter()
        baseline_rows = sqlite3_json_dump(source, os.path.join(directory, "baseline.jsonl"))
        baseline_time = time.perf_counter() - start

        child = subprocess.run([sys.executable, "-c", IMPORT_CHILD, exported, os.path.join(directory, "copy.db")],
                               check=True, capture_output=True, text=True, env=os.environ)
        read_lines, import_time, peak_before, peak_after = child.stdout.split()
        import_time = float(import_time)
        assert int(read_lines) == lines

        mb = size / 1e6
        print(f"file: {mb:.1f} MB, {lines:,} lines, {rows:,} rows")
        print(f"{'':16}{'seconds':>10}{'rows/s':>12}{'MB/s':>9}")
        print(f"{'export':16}{export_time:10.2f}{rows / export_time:12,.0f}{mb / export_time:9.1f}")
        print(f"{'sqlite3 + json':16}{baseline_time:10.2f}{baseline_rows / baseline_time:12,.0f}"
              f"{'':9}  export/this time ratio {export_time / baseline_time:.2f}")
        print(f"{'import':16}{import_time:10.2f}{rows / import_time:12,.0f}{mb / import_time:9.1f}")
        print(f"import peak RSS: {int(peak_before) / 2**20:.0f} MiB before, {int(peak_after) / 2**20:.0f} MiB after "
              f"(file {size / 2**20:.0f} MiB)")


if __name__ == "__main__":
    main()
