"""Store speed: Tarnu.store_episode and store_episodes from Python beside the
plain-C floor.

The rate. The same turns are stored five ways, each into a new file memory
in a fresh temporary directory:

  tarnu, built per turn   memory.store_episode(tarnu.PyNewEpisode(...)) for
                          each turn, as a caller writes it, one immediate
                          transaction per turn: the value object is part of
                          what storing a turn costs from Python;
  tarnu, pre-built        the PyNewEpisode objects made before the clock
                          starts, so only the store call is timed;
  store_episodes, 1,000   memory.store_episodes(list) for each 1,000 turns,
                          the PyNewEpisode objects built per list: one
                          transaction per list, as a chat-history import does;
  store_episodes, all     one list of every turn, one transaction;
  plain C                 tarnu_bench_store_baseline (bench/store_baseline.cpp):
                          the statements of one turn with the same values
                          through the SQLite C API on the same SQLCipher build
                          and settings, prepared once and reused, one
                          transaction per turn.

Only the storing loop is timed on each side: opening the memory (and creating
its schema) is set-up. The three run in turn, in a rotating order, for each
of --runs repetitions, so that the load of a shared machine falls on all of
them alike; the table shows the median rate of the runs with the slowest and
fastest, and the ratio to the plain-C rate: of the medians, and the median of
the per-run ratios. Before the figures, the rows the engine wrote are
compared with the floor's (everything but the strength's time stamp), so the
ways are known to do the same work.

The resident memory. --turns-for-rss turns (default a million) are
stored into one file memory, the turns made as they are stored, and the
process's resident set (VmRSS from /proc/self/status) is printed every tenth
of the way with the rate of that block, then the growth from the first
reading to the last. 0 skips this part.

The temporary directories are made under TMPDIR: TMPDIR=/dev/shm takes the
disk out of the figures and leaves the CPU work of both sides.

The turns are conversation-like sentences of 40 to 200 bytes, made from a
fixed seed: sessions of twenty turns, the user and the assistant taking
turns, a timestamp every 45 seconds.

Run: make bench-store
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_store.py
         --baseline build/bench/tarnu_bench_store_baseline --turns-for-rss 100000)
"""

import argparse
import gc
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import tarnu

SEED = 20240611
TURNS_PER_SESSION = 20
FIRST_TIMESTAMP = 1_700_000_000
SECONDS_PER_TURN = 45
MIN_BYTES = 40
MAX_BYTES = 200

# --- The turns ---------------------------------------------------------------------

NAMES = ["Maya", "Tom", "Priya", "Lucas", "Chen", "Sofia", "Omar", "Zoë", "José", "Hannah", "Kwame", "Ingrid"]
RELATIONS = ["sister", "brother", "manager", "neighbour", "friend", "cousin", "daughter", "landlord", "coach"]
CITIES = ["Lisbon", "Osaka", "Nairobi", "Toronto", "Kraków", "Lima", "Dublin", "Seoul", "Marseille", "Austin"]
THINGS = ["umbrella", "passport", "charger", "notebook", "bike lock", "library card", "sunglasses", "keys"]
PLACES = ["the gym", "the office", "the café on Elm Street", "my parents' house", "the train", "the dentist"]
EVENTS = ["birthday dinner", "hiking trip", "book club meeting", "job interview", "piano recital", "team offsite"]
FOODS = ["ramen", "lentil soup", "tacos", "a mushroom risotto", "banana bread", "green curry", "shakshuka"]
HOBBIES = ["bouldering", "watercolour painting", "learning Portuguese", "running", "baking sourdough", "chess"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
FEELINGS = ["nervous", "excited", "exhausted", "relieved", "a bit overwhelmed", "really happy", "unsure"]

USER_SENTENCES = [
    "Can you remind me when my {relation} {name} is flying to {city}?",
    "I think I left my {thing} at {place} yesterday.",
    "We're planning a {event} for {name} next {day}, any ideas?",
    "I've been {hobby} for {n} weeks now and I'm {feeling} about it.",
    "What should I cook tonight? I have stuff for {food}.",
    "My {relation} says {city} is lovely in the spring.",
    "Honestly I'm {feeling} about the {event} on {day}.",
    "Did I tell you {name} got a new job in {city}?",
    "I need to pick up my {thing} before {day}.",
    "Let's say {n} people are coming, maybe {m}.",
]
ASSISTANT_SENTENCES = [
    "Sure, {name}'s flight to {city} leaves on {day} at {hour}:{minute:02d}.",
    "You mentioned the {thing} last time you were at {place}.",
    "For the {event}, {food} would be easy to prepare for {n} people.",
    "That's great progress with {hobby}; {n} weeks is a solid streak.",
    "It makes sense to feel {feeling} before a {event}.",
    "I'll keep in mind that your {relation} lives in {city}.",
    "You could try {food}; it takes about {m} minutes.",
    "Noted: {name} prefers {day} mornings for calls.",
    "Would it help to set a reminder for {day} about the {thing}?",
    "Last month you said {hobby} helps you unwind after work.",
]


def sentence(rng, templates):
    return rng.choice(templates).format(
        name=rng.choice(NAMES), relation=rng.choice(RELATIONS), city=rng.choice(CITIES),
        thing=rng.choice(THINGS), place=rng.choice(PLACES), event=rng.choice(EVENTS),
        food=rng.choice(FOODS), hobby=rng.choice(HOBBIES), day=rng.choice(DAYS),
        feeling=rng.choice(FEELINGS), n=rng.randint(2, 40), m=rng.randint(5, 90),
        hour=rng.randint(6, 22), minute=rng.choice((0, 15, 30, 45)),
    )


def content(rng, templates):
    """One turn: sentences added until a drawn length of 40 to 200 bytes is reached."""
    target = rng.randint(MIN_BYTES, MAX_BYTES)
    text = sentence(rng, templates)
    while len(text.encode()) < target:
        longer = text + " " + sentence(rng, templates)
        if len(longer.encode()) > MAX_BYTES:
            break
        text = longer
    while len(text.encode()) < MIN_BYTES:
        text += " " + rng.choice(("Thanks!", "Okay.", "Right.", "Got it."))
    return text


def turns(count, seed=SEED):
    """(role, session id, timestamp, content) of `count` turns, made one by one."""
    rng = random.Random(seed)
    for i in range(count):
        user = i % 2 == 0
        yield (
            "user" if user else "assistant",
            f"session-{i // TURNS_PER_SESSION:06d}",
            FIRST_TIMESTAMP + i * SECONDS_PER_TURN,
            content(rng, USER_SENTENCES if user else ASSISTANT_SENTENCES),
        )


def write_turns(path, rows):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for role, session, timestamp, text in rows:
            out.write(f"{role}\t{session}\t{timestamp}\t{text}\n")


# --- The three ways of storing -----------------------------------------------------------


def tarnu_built_per_turn(path, rows):
    memory = tarnu.Tarnu(path)
    start = time.perf_counter()
    for role, session, timestamp, text in rows:
        memory.store_episode(tarnu.PyNewEpisode(text, role, session, timestamp))
    return time.perf_counter() - start


def tarnu_pre_built(path, rows):
    memory = tarnu.Tarnu(path)
    episodes = [tarnu.PyNewEpisode(text, role, session, timestamp) for role, session, timestamp, text in rows]
    start = time.perf_counter()
    for episode in episodes:
        memory.store_episode(episode)
    return time.perf_counter() - start


def tarnu_store_episodes(size):
    def run(path, rows):
        memory = tarnu.Tarnu(path)
        start = time.perf_counter()
        for first in range(0, len(rows), size or len(rows)):
            memory.store_episodes([tarnu.PyNewEpisode(text, role, session, timestamp)
                                   for role, session, timestamp, text in rows[first:first + (size or len(rows))]])
        return time.perf_counter() - start

    return run


def plain_c(baseline, turns_file):
    def run(path, rows):
        done = subprocess.run([baseline, turns_file, path], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"{baseline} failed ({done.returncode}): {done.stderr.strip()}")
        fields = dict(field.split("=", 1) for field in done.stdout.split())
        if int(fields["turns"]) != len(rows):
            sys.exit(f"{baseline} stored {fields['turns']} turns, expected {len(rows)}")
        return float(fields["seconds"])

    return run


def stored_rows(path):
    """What storing wrote, but the strengths' time stamps (the clock differs)."""
    with sqlite3.connect(path) as db:
        episodes = db.execute(
            "SELECT id, content, role, session_id, timestamp, context_json FROM episodes ORDER BY id").fetchall()
        strengths = db.execute(
            "SELECT node_type, node_id, storage_strength, retrieval_strength, access_count FROM node_strengths "
            "ORDER BY node_type, node_id").fetchall()
        indexed = db.execute("SELECT count(*) FROM episodes_fts_docsize").fetchone()[0]
    db.close()
    return episodes, strengths, indexed


# --- The rate ------------------------------------------------------------------------


def measure_rate(baseline, turn_count, runs, workdir):
    rows = list(turns(turn_count))
    turns_file = os.path.join(workdir, "turns.tsv")
    write_turns(turns_file, rows)
    sizes = [len(text.encode()) for *_, text in rows]
    ways = [
        ("tarnu, PyNewEpisode built per turn", tarnu_built_per_turn),
        ("tarnu, PyNewEpisode pre-built", tarnu_pre_built),
        ("tarnu, store_episodes, lists of 1,000", tarnu_store_episodes(1000)),
        ("tarnu, store_episodes, one list", tarnu_store_episodes(0)),
        ("plain C (SQLite C API)", plain_c(baseline, turns_file)),
    ]

    print(f"store_episode and store_episodes from Python beside the same statements through the SQLite C API "
          f"(SQLCipher build, SQLite {sqlite_version(baseline)})")
    print(f"{runs} runs x {turn_count:,} turns, each run into a new file memory (WAL, synchronous NORMAL) "
          f"under {workdir}")
    print(f"turns: {min(sizes)} to {max(sizes)} bytes, {statistics.mean(sizes):.0f} on average, "
          f"{TURNS_PER_SESSION} per session, seed {SEED}")

    seconds = {name: [] for name, _ in ways}
    counter = 0
    for run in range(runs):
        for name, store in ways[run % len(ways):] + ways[:run % len(ways)]:
            path = os.path.join(workdir, f"run{counter}.db")
            counter += 1
            gc.collect()
            seconds[name].append(store(path, rows))
            if run == 0:
                written = stored_rows(path)
                if name == ways[0][0]:
                    reference = written
                elif written != reference:
                    sys.exit(f"{name} wrote other rows than {ways[0][0]}")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
    print(f"rows written: identical on all {len(ways)} ways (episodes, strengths but their time stamp, "
          f"full-text documents)")
    print()

    floor = [turn_count / s for s in seconds[ways[-1][0]]]
    print(f"{'':38}  {'turns/s (median)':>16}  {'slowest - fastest':>19}  {'µs/turn':>7}  "
          f"{'ratio':>5}  {'paired':>6}")
    for name, _ in ways:
        rates = [turn_count / s for s in seconds[name]]
        median = statistics.median(rates)
        paired = statistics.median(r / f for r, f in zip(rates, floor))
        print(f"{name:38}  {median:16,.0f}  {min(rates):8,.0f} - {max(rates):8,.0f}  {1e6 / median:7.1f}  "
              f"{median / statistics.median(floor):5.2f}  {paired:6.2f}")
    print("ratio: median rate / median plain-C rate; paired: median over the runs of rate / plain-C rate of that run")


def sqlite_version(baseline):
    """The SQLite version of the SQLCipher build that the floor and the module link."""
    return subprocess.run([baseline, "--version"], capture_output=True, text=True, check=True).stdout.strip()


# --- The resident memory ------------------------------------------------------------------


def rss_kib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure_rss(turn_count, workdir):
    step = max(turn_count // 10, 1)
    print()
    print(f"resident memory while storing {turn_count:,} turns into one file memory under {workdir} "
          f"(VmRSS, every {step:,})")
    print(f"{'turns':>10}  {'VmRSS MiB':>9}  {'turns/s of the block':>20}")
    path = os.path.join(workdir, "rss.db")
    memory = tarnu.Tarnu(path)
    print(f"{0:>10,}  {rss_kib() / 1024:9.1f}  {'(memory open)':>20}")
    readings = []
    block_start = time.perf_counter()
    for stored, (role, session, timestamp, text) in enumerate(turns(turn_count), start=1):
        memory.store_episode(tarnu.PyNewEpisode(text, role, session, timestamp))
        if stored % step == 0 or stored == turn_count:
            now = time.perf_counter()
            rss = rss_kib()
            block = stored - (readings[-1][0] if readings else 0)
            readings.append((stored, rss))
            print(f"{stored:>10,}  {rss / 1024:9.1f}  {block / (now - block_start):20,.0f}", flush=True)
            block_start = time.perf_counter()
    del memory
    gc.collect()
    size = sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))
    (first, first_rss), (last, last_rss) = readings[0], readings[-1]
    print(f"growth from {first:,} to {last:,} turns: {(last_rss - first_rss) / 1024:+.1f} MiB "
          f"(database file {size / 2**20:,.0f} MiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_baseline = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "build", "bench", "tarnu_bench_store_baseline")
    parser.add_argument("--baseline", default=default_baseline, help="the plain-C floor's executable")
    parser.add_argument("--turns", type=int, default=20_000, help="turns per run of the rate (default 20000)")
    parser.add_argument("--runs", type=int, default=5, help="repetitions of the rate (default 5)")
    parser.add_argument("--turns-for-rss", type=int, default=1_000_000,
                        help="turns stored for the resident memory (default 1000000; 0 skips it)")
    options = parser.parse_args()
    if not os.access(options.baseline, os.X_OK):
        sys.exit(f"no baseline executable at {options.baseline} (build it with make build, or pass --baseline)")
    if options.turns < 1 or options.runs < 1 or options.turns_for_rss < 0:
        sys.exit("--turns and --runs must be positive, --turns-for-rss zero or more")

    with tempfile.TemporaryDirectory(prefix="tarnu_bench_store_") as workdir:
        measure_rate(options.baseline, options.turns, options.runs, workdir)
        if options.turns_for_rss:
            measure_rss(options.turns_for_rss, workdir)


if __name__ == "__main__":
    main()
