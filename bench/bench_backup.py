"""Backup time of a large file memory beside a plain copy of the same file.

A file memory of --turns turns (default 100,000) is built from the LoCoMo
conversations, replayed as often as needed (each replay under session names
of its own), every turn with a 384-dimensional random vector (random
vectors: the figures time bytes copied, not retrieval). An encrypted twin is
made from it by backup(path, new_key), then both are reopened, so that each
is one checkpointed file.

Then, --runs times in a rotating order, each into a fresh path of the same
directory:

  file copy, plain       shutil.copyfile of the plain file: the floor, a copy
                         that is consistent only because nothing writes;
  backup, plain          plain.backup(path): SQLite's online backup;
  backup, plain, new key plain.backup(path, key): sqlcipher_export into an
                         encrypted file (rows copied and encrypted);
  file copy, encrypted   shutil.copyfile of the encrypted file;
  backup, encrypted      encrypted.backup(path): online backup under the
                         same key (pages decrypted and encrypted again);
  backup, new key        encrypted.backup(path, other_key).

The table shows the median time with the fastest and slowest, and the ratio
to the file copy of the same file. TMPDIR picks the disk.

Run: PYTHONPATH=build/binding .venv/bin/python bench/bench_backup.py
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tarnu  # noqa: E402
from locomo import conversations, turns  # noqa: E402

DIMENSION = 384
KEY, OTHER_KEY = "bench passphrase", "another bench passphrase"


def locomo_turns(count):
    """`count` LoCoMo turns: every conversation in order, replayed with the
    replay number in the session name until there are enough."""
    all_turns = [turn for name in conversations() for turn in turns(name)]
    for i in range(count):
        turn = all_turns[i % len(all_turns)]
        yield f"{turn.session}-r{i // len(all_turns)}", turn.timestamp, turn.text


def build(path, count, batch=1000):
    rng = random.Random(7)
    memory = tarnu.Tarnu(path)
    pending = []
    for n, (session, timestamp, text) in enumerate(locomo_turns(count)):
        role = "user" if n % 2 == 0 else "assistant"
        pending.append(tarnu.PyNewEpisode(text, role, session, timestamp,
                                          embedding=[rng.uniform(-1.0, 1.0) for _ in range(DIMENSION)]))
        if len(pending) == batch:
            memory.store_episodes(pending)
            pending = []
    if pending:
        memory.store_episodes(pending)
    return memory


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turns", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tarnu_bench_backup_") as directory:
        plain_path = os.path.join(directory, "plain.db")
        encrypted_path = os.path.join(directory, "encrypted.db")
        began = time.monotonic()
        memory = build(plain_path, args.turns)
        memory.backup(encrypted_path, KEY)
        del memory
        print(f"built {args.turns} turns with {DIMENSION}-dimensional vectors in {time.monotonic() - began:.0f} s; "
              f"plain file {os.path.getsize(plain_path) / 2**20:.0f} MiB, "
              f"encrypted {os.path.getsize(encrypted_path) / 2**20:.0f} MiB")
        plain = tarnu.Tarnu(plain_path)
        encrypted = tarnu.Tarnu.open_encrypted(encrypted_path, KEY)
        assert plain.status().episode_count == encrypted.status().episode_count == args.turns

        ways = {
            "file copy, plain": (lambda out: shutil.copyfile(plain_path, out), None),
            "backup, plain": (lambda out: plain.backup(out), "file copy, plain"),
            "backup, plain, new key": (lambda out: plain.backup(out, OTHER_KEY), "file copy, plain"),
            "file copy, encrypted": (lambda out: shutil.copyfile(encrypted_path, out), None),
            "backup, encrypted": (lambda out: encrypted.backup(out), "file copy, encrypted"),
            "backup, new key": (lambda out: encrypted.backup(out, OTHER_KEY), "file copy, encrypted"),
        }
        times = {name: [] for name in ways}
        names = list(ways)
        for run in range(args.runs):
            for name in names[run % len(names):] + names[:run % len(names)]:
                out = os.path.join(directory, "copy.db")
                began = time.monotonic()
                ways[name][0](out)
                times[name].append(time.monotonic() - began)
                os.remove(out)

        print(f"\n{'':24} {'median':>9} {'fastest':>9} {'slowest':>9}  vs file copy  ({args.runs} runs)")
        for name, (_, floor) in ways.items():
            median = statistics.median(times[name])
            ratio = f"{median / statistics.median(times[floor]):.1f}x" if floor else ""
            print(f"{name:24} {median:8.2f}s {min(times[name]):8.2f}s {max(times[name]):8.2f}s  {ratio:>11}")


if __name__ == "__main__":
    main()
