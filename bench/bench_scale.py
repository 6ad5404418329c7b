"""Query latency and memory of a file memory at 100,000 and 1,000,000 turns.

The memory: the LoCoMo conversations' turns replayed until the count is
reached, each replay under session ids of its own, timestamps moving forward
(30 s between the turns of a session, 8 h between sessions, from 2024-01-01
UTC). Two layouts:

  sessions  each LoCoMo session of each replay is its own session id;
  single    every turn in one session id, as an assistant that never closes
            its conversation.

Every turn carries a 384-dimensional vector given with the turn: normal
random numbers (seeded) scaled to unit length. The query vectors are made the
same way (another seed). Plain file, not encrypted.

Memories are built once through store_episodes (1,000 turns a call) and kept
under ~/.cache/tarnu/scale/<layout>-<size>.db (--cache, --rebuild); never in
the repository. Queries learn (they write), so each run queries a fresh copy
of the cached file, which every run starts from.

For each size and layout, in one run:

  tarnu           PyQuery(question, max_results=10), the questions in a fixed
                  seeded order (cycled past the 999 there are): 20 warm-up
                  queries, then --queries timed ones; (a) text only, (b) text
                  and the query vector (embedding=). In a child process of its
                  own, which also reports its resident memory (VmRSS, peak
                  VmHWM) after opening and after the queries, the time to open
                  the memory and the time of its first query. The file was
                  just copied, so the OS file cache is warm: that is a fresh
                  process, not a cold disk.
  FTS5 floor      SELECT rowid, rank FROM episodes_fts WHERE episodes_fts
                  MATCH ? ORDER BY rank LIMIT 30, the question's words (every
                  character not a letter or digit made a space) OR-ed, through
                  the same SQLite build as tarnu (its static library linked
                  into a shared one under the cache, loaded with ctypes), or
                  Python's sqlite3 when that library cannot be made (said so).
  numpy floor     the episodes' vectors read from the embeddings table once,
                  float32 matrix, single thread: cosine against the query
                  vector and top 30 with argpartition.
  tantivy         (100k only, when the `tantivy` package is installed) the
                  same turns in an in-memory index, any-word BM25 top 10.

Ratios are tarnu's p50 over the floor's p50 (lower is better), beside the
targets. An answers digest (SHA-256 over every query's hits: node type, id and
the score's exact bits) tells whether two builds answer alike; the queries pin
current_timestamp so that the digest does not move with the clock.

Run: make bench-scale
     (or PYTHONPATH=build/binding .venv/bin/python bench/bench_scale.py --sizes 100k,1M)
Build a cache ahead (in the background): bench_scale.py --build-only --sizes 1M
"""

# One thread for the numpy floor: set before numpy is imported.
import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import argparse  # noqa: E402
import array  # noqa: E402
import ctypes  # noqa: E402
import hashlib  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from datetime import datetime, timezone  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import locomo  # noqa: E402

DIMENSION = 384
BATCH = 1000
MAX_RESULTS = 10
FLOOR_LIMIT = 30
WARM_UP = 20
TURN_SPACING = 30
SESSION_GAP = 8 * 3600
START = int(datetime(2024, 1, 1, tzinfo=timezone.utc).timestamp())
TURN_SEED = 1
QUERY_SEED = 2
ORDER_SEED = 3
LAYOUTS = ("sessions", "single")

# Targets the figures are read against.
FTS_TARGET = {100_000: 0.4}
VECTOR_TARGET = {1_000_000: 0.6}
PEAK_TARGET = {1_000_000: 1.2e9}


def parse_size(text):
    text = text.strip()
    scale = {"k": 1_000, "m": 1_000_000}.get(text[-1:].lower(), 1)
    return int(float(text[:-1] if scale > 1 else text) * scale)


def size_name(count):
    if count % 1_000_000 == 0:
        return f"{count // 1_000_000}M"
    if count % 1_000 == 0:
        return f"{count // 1_000}k"
    return str(count)


# --- Data -----------------------------------------------------------------------

def locomo_sessions():
    """[(conversation, session number, [(role, text)])] in order; a
    conversation's first speaker is the user, the other the assistant."""
    sessions = []
    for conversation in locomo.conversations():
        data = locomo.load(conversation)
        number = 1
        while f"session_{number}" in data:
            sessions.append((conversation, number,
                             [("user" if turn["speaker"] == data["speaker_a"] else "assistant",
                               f"{turn['speaker']}: {turn['text']}") for turn in data[f"session_{number}"]]))
            number += 1
    return sessions


def turns(count, layout):
    """The first `count` turns (content, role, session_id, timestamp)."""
    sessions = locomo_sessions()
    moment = START
    made = 0
    replay = 0
    while True:
        for conversation, number, session in sessions:
            session_id = f"r{replay}-{conversation}-{number}" if layout == "sessions" else "single"
            for role, text in session:
                if made == count:
                    return
                yield text, role, session_id, moment
                moment += TURN_SPACING
                made += 1
            moment += SESSION_GAP
        replay += 1


def unit_vectors(generator, rows):
    import numpy
    vectors = generator.standard_normal((rows, DIMENSION), dtype=numpy.float32)
    vectors /= numpy.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors


def questions():
    """Every LoCoMo question, in a fixed seeded order."""
    asked = [qa["question"] for conversation in locomo.conversations() for qa in locomo.load(conversation)["qa"]]
    random.Random(ORDER_SEED).shuffle(asked)
    return asked


def last_timestamp(count):
    """The timestamp of the last of `count` turns (the same in both layouts)."""
    sessions = locomo_sessions()
    per_replay = sum(len(s) for _, _, s in sessions)
    replay_span = per_replay * TURN_SPACING + len(sessions) * SESSION_GAP
    replays, rest = divmod(count - 1, per_replay)
    moment = START + replays * replay_span
    for _, _, session in sessions:
        if rest < len(session):
            return moment + rest * TURN_SPACING
        rest -= len(session)
        moment += len(session) * TURN_SPACING + SESSION_GAP
    raise AssertionError("unreachable")


# --- Building the cached memories -----------------------------------------------

def build(path, count, layout):
    """Stores `count` turns with their vectors into a new file at `path`
    (written beside it and renamed when complete); returns turns per second."""
    import numpy
    import tarnu

    partial = path + ".partial"
    for leftover in (partial, partial + "-wal", partial + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    generator = numpy.random.default_rng(TURN_SEED)
    source = turns(count, layout)
    start = time.perf_counter()
    last_report = start
    # Closing the memory checkpoints and removes the write-ahead log.
    memory = tarnu.Tarnu(partial)
    for done in range(0, count, BATCH):
        rows = min(BATCH, count - done)
        vectors = unit_vectors(generator, rows).tolist()
        memory.store_episodes([tarnu.PyNewEpisode(text, role, session, timestamp, embedding=vector)
                               for (text, role, session, timestamp), vector
                               in zip(itertools.islice(source, rows), vectors)])
        now = time.perf_counter()
        if now - last_report > 60:
            print(f"  {layout}-{size_name(count)}: {done + rows:,} turns, {(done + rows) / (now - start):,.0f}/s",
                  flush=True)
            last_report = now
    memory.close()
    took = time.perf_counter() - start
    assert not os.path.exists(partial + "-wal"), "the memory left a write-ahead log behind"
    os.replace(partial, path)
    return count / took


def ensure_memory(cache, count, layout, rebuild):
    path = os.path.join(cache, f"{layout}-{size_name(count)}.db")
    if rebuild or not os.path.exists(path):
        print(f"building {path} ...", flush=True)
        rate = build(path, count, layout)
        print(f"built {path}: {count:,} turns at {rate:,.0f} turns/s "
              f"({os.path.getsize(path) / 2**30:.2f} GiB)", flush=True)
    return path


# --- tarnu, in a child process ----------------------------------------------------

def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def child(args):
    """Opens the memory, asks the questions and prints one JSON object. Reads
    the query vectors as raw float32 so that numpy stays out of this process."""
    import tarnu

    with open(args.child_questions) as f:
        asked = json.load(f)
    with open(args.child_vectors, "rb") as f:
        flat = array.array("f")
        flat.frombytes(f.read())
    vectors = [flat[i * DIMENSION:(i + 1) * DIMENSION].tolist() for i in range(len(asked))]
    now = args.child_now
    report = {"rss_start": status_bytes("VmRSS")}
    digest = hashlib.sha256()
    answers = open(args.answers, "a") if args.answers else None

    def ask(memory, text, vector, record):
        query = tarnu.PyQuery(text, MAX_RESULTS, current_timestamp=now, embedding=vector)
        began = time.perf_counter()
        hits = memory.query(query)
        took = time.perf_counter() - began
        if record:
            line = [(h.node_type, h.node_id, float(h.score).hex()) for h in hits]
            digest.update(repr(line).encode())
            if answers:
                answers.write(json.dumps(line) + "\n")
        return took

    began = time.perf_counter()
    memory = tarnu.Tarnu(args.child)
    report["open"] = time.perf_counter() - began
    report["rss_open"] = status_bytes("VmRSS")
    report["hwm_open"] = status_bytes("VmHWM")
    count = args.queries
    timed = list(range(count))
    warm = [(count + i) % len(asked) for i in range(WARM_UP)]
    report["first_query"] = ask(memory, asked[warm[0]], None, False)
    for mode, with_vector in (("text", False), ("vector", True)):
        for i in warm[1:] if mode == "text" else warm:
            ask(memory, asked[i % len(asked)], vectors[i % len(asked)] if with_vector else None, False)
        report[mode] = [ask(memory, asked[i % len(asked)], vectors[i % len(asked)] if with_vector else None, True)
                        for i in timed]
    report["rss_end"] = status_bytes("VmRSS")
    report["hwm_end"] = status_bytes("VmHWM")
    report["digest"] = digest.hexdigest()[:16]
    del memory
    if answers:
        answers.close()
    print(json.dumps(report))


def run_tarnu(path, asked, vectors, queries, now, answers):
    with tempfile.TemporaryDirectory() as directory:
        questions_file = os.path.join(directory, "questions.json")
        vectors_file = os.path.join(directory, "vectors.f32")
        with open(questions_file, "w") as f:
            json.dump(asked, f)
        vectors.astype("<f4").tofile(vectors_file)
        command = [sys.executable, os.path.abspath(__file__), "--child", path, "--child-questions", questions_file,
                   "--child-vectors", vectors_file, "--child-now", str(now), "--queries", str(queries)]
        if answers:
            command += ["--answers", answers]
        done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, env=os.environ)
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- The full-text floor ---------------------------------------------------------------

def match_expression(text):
    """The question's words OR-ed; every character not a letter or digit is
    a space, as the engine reads a query's text. Each word is quoted so that a
    word such as OR or NOT stays a word."""
    words = "".join(c if c.isalnum() else " " for c in text).split()
    return " OR ".join(f'"{w}"' for w in words)


def tarnu_sqlite_library(cache):
    """A shared library of the SQLite build tarnu links (its static library,
    found beside the module's build tree), or None."""
    import tarnu
    static = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tarnu.__file__))), "libsqlcipher.a")
    if not os.path.exists(static) or shutil.which("gcc") is None:
        return None
    stat = os.stat(static)
    identity = f"symbolic:{os.path.abspath(static)}:{stat.st_size}:{stat.st_mtime_ns}"
    shared = os.path.join(cache, "lib", f"libsqlcipher-{hashlib.sha256(identity.encode()).hexdigest()[:12]}.so")
    if not os.path.exists(shared):
        os.makedirs(os.path.dirname(shared), exist_ok=True)
        # -Bsymbolic: the library's calls into its own API stay inside it,
        # not bound to the system SQLite that Python's sqlite3 has loaded.
        partial = f"{shared}.{os.getpid()}"
        made = subprocess.run(["gcc", "-shared", "-Wl,-Bsymbolic", "-o", partial, "-Wl,--whole-archive", static,
                               "-Wl,--no-whole-archive", "-lcrypto", "-lm", "-lpthread"], capture_output=True)
        if made.returncode != 0:
            return None
        os.replace(partial, shared)
    return shared


class CtypesFts:
    """One prepared statement through the C API of a loaded SQLite library."""

    def __init__(self, library, path, sql):
        lib = ctypes.CDLL(library)
        lib.sqlite3_libversion.restype = ctypes.c_char_p
        lib.sqlite3_open_v2.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int,
                                        ctypes.c_char_p]
        lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.sqlite3_bind_text.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                          ctypes.c_void_p]
        lib.sqlite3_step.argtypes = [ctypes.c_void_p]
        lib.sqlite3_reset.argtypes = [ctypes.c_void_p]
        lib.sqlite3_column_int64.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.sqlite3_column_int64.restype = ctypes.c_int64
        lib.sqlite3_column_double.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.sqlite3_column_double.restype = ctypes.c_double
        lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
        lib.sqlite3_close_v2.argtypes = [ctypes.c_void_p]
        lib.sqlite3_errmsg.argtypes = [ctypes.c_void_p]
        lib.sqlite3_errmsg.restype = ctypes.c_char_p
        self.lib = lib
        self.version = lib.sqlite3_libversion().decode()
        self.db = ctypes.c_void_p()
        readonly = 0x00000001
        if lib.sqlite3_open_v2(path.encode(), ctypes.byref(self.db), readonly, None) != 0:
            raise RuntimeError(lib.sqlite3_errmsg(self.db).decode())
        self.statement = ctypes.c_void_p()
        if lib.sqlite3_prepare_v2(self.db, sql.encode(), -1, ctypes.byref(self.statement), None) != 0:
            raise RuntimeError(lib.sqlite3_errmsg(self.db).decode())

    def rows(self, expression):
        lib, statement = self.lib, self.statement
        lib.sqlite3_reset(statement)
        # SQLITE_TRANSIENT: SQLite copies the text.
        lib.sqlite3_bind_text(statement, 1, expression.encode(), -1, ctypes.c_void_p(-1))
        found = []
        while True:
            code = lib.sqlite3_step(statement)
            if code == 100:  # SQLITE_ROW
                found.append((lib.sqlite3_column_int64(statement, 0), lib.sqlite3_column_double(statement, 1)))
            elif code == 101:  # SQLITE_DONE
                return found
            else:
                raise RuntimeError(lib.sqlite3_errmsg(self.db).decode())

    def close(self):
        self.lib.sqlite3_finalize(self.statement)
        self.lib.sqlite3_close_v2(self.db)


class Sqlite3Fts:
    def __init__(self, path, sql):
        self.connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        self.sql = sql
        self.version = sqlite3.sqlite_version

    def rows(self, expression):
        return self.connection.execute(self.sql, (expression,)).fetchall()

    def close(self):
        self.connection.close()


FTS_SQL = f"SELECT rowid, rank FROM episodes_fts WHERE episodes_fts MATCH ? ORDER BY rank LIMIT {FLOOR_LIMIT}"


def open_fts(path, library):
    return CtypesFts(library, path, FTS_SQL) if library else Sqlite3Fts(path, FTS_SQL)


def timed_pass(asked, queries, run):
    """Times `run(i)` over `queries` question indexes after the warm-up."""
    for i in range(WARM_UP):
        run((queries + i) % len(asked))
    took = []
    for i in range(queries):
        began = time.perf_counter()
        run(i % len(asked))
        took.append(time.perf_counter() - began)
    return took


def run_fts(path, asked, queries, library):
    fts = open_fts(path, library)
    expressions = [match_expression(q) for q in asked]
    try:
        return timed_pass(asked, queries, lambda i: fts.rows(expressions[i]) if expressions[i] else None)
    finally:
        fts.close()


# --- The vector floor ----------------------------------------------------------------------

def episode_matrix(path):
    import numpy
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    blobs = [blob for (blob,) in connection.execute(
        "SELECT embedding FROM embeddings WHERE node_type = 'episode' ORDER BY node_id")]
    connection.close()
    return numpy.frombuffer(b"".join(blobs), dtype="<f4").reshape(len(blobs), DIMENSION).astype(numpy.float32)


def run_numpy(matrix, vectors, asked, queries):
    import numpy
    inverse_norms = (1.0 / numpy.linalg.norm(matrix, axis=1)).astype(numpy.float32)

    def top(i):
        query = vectors[i]
        scores = matrix @ query
        scores *= inverse_norms
        scores /= numpy.linalg.norm(query)
        best = numpy.argpartition(scores, -FLOOR_LIMIT)[-FLOOR_LIMIT:]
        return best[numpy.argsort(-scores[best], kind="stable")]

    return timed_pass(asked, queries, top)


# --- tantivy ---------------------------------------------------------------------------------

def run_tantivy(count, asked, queries):
    try:
        import tantivy
    except ImportError:
        return None
    builder = tantivy.SchemaBuilder()
    builder.add_integer_field("id", stored=True, indexed=False)
    builder.add_text_field("content", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer()
    for number, (text, _, _, _) in enumerate(turns(count, "sessions"), start=1):
        writer.add_document(tantivy.Document(id=number, content=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    # Any word: the words as separate terms, which the parser joins with OR.
    texts = [" ".join("".join(c if c.isalnum() else " " for c in q).split()) for q in asked]
    parsed = [index.parse_query(t, ["content"]) if t else None for t in texts]
    return timed_pass(asked, queries, lambda i: searcher.search(parsed[i], MAX_RESULTS).hits if parsed[i] else None)


# --- Report ----------------------------------------------------------------------------------

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def ms(seconds):
    return f"{seconds * 1e3:9.2f}"


def row(name, times, note=""):
    print(f"  {name:34}{ms(percentile(times, 0.5))}{ms(percentile(times, 0.95))}  {note}")


def ratio_note(value, target):
    if target is None:
        return f"ratio {value:.2f}"
    return f"ratio {value:.2f} (target <= {target}: {'met' if value <= target else 'NOT met'})"


def measure(cache, count, layout, asked, query_vectors, args, library, tantivy_times):
    source = ensure_memory(cache, count, layout, args.rebuild)
    # A directory of this process's own: runs may share the cache.
    work = os.path.join(args.workdir or cache, "run", str(os.getpid()))
    os.makedirs(work, exist_ok=True)
    copy = os.path.join(work, os.path.basename(source))
    for leftover in (copy, copy + "-wal", copy + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    began = time.perf_counter()
    shutil.copyfile(source, copy)
    copied = time.perf_counter() - began
    try:
        now = last_timestamp(count) + 86_400
        answers = f"{args.answers}.{layout}-{size_name(count)}" if args.answers else None
        if answers and os.path.exists(answers):
            os.remove(answers)
        tarnu_report = run_tarnu(copy, asked, query_vectors, args.queries, now, answers)
        floor_queries = min(args.queries, args.floor_queries or args.queries)
        fts_times = run_fts(copy, asked, floor_queries, library)
        matrix = episode_matrix(copy)
        numpy_times = run_numpy(matrix, query_vectors, asked, floor_queries)
        rows = matrix.shape[0]
        del matrix
    finally:
        for leftover in (copy, copy + "-wal", copy + "-shm"):
            if os.path.exists(leftover):
                os.remove(leftover)
        os.rmdir(work)

    name = f"{layout}-{size_name(count)}"
    print(f"\n{name}: {count:,} turns, {rows:,} vectors, file {os.path.getsize(source) / 2**30:.2f} GiB "
          f"(copied in {copied:.1f} s)")
    print(f"  {'':34}{'p50 ms':>9}{'p95 ms':>9}")
    text_p50 = percentile(tarnu_report["text"], 0.5)
    vector_p50 = percentile(tarnu_report["vector"], 0.5)
    fts_p50 = percentile(fts_times, 0.5)
    numpy_p50 = percentile(numpy_times, 0.5)
    row("tarnu query, text", tarnu_report["text"], ratio_note(text_p50 / fts_p50, FTS_TARGET.get(count)) + " vs FTS5")
    row("tarnu query, text + vector", tarnu_report["vector"],
        ratio_note(vector_p50 / numpy_p50, VECTOR_TARGET.get(count)) + " vs numpy")
    row(f"FTS5 OR top-{FLOOR_LIMIT}", fts_times)
    row(f"numpy float32 cosine top-{FLOOR_LIMIT}", numpy_times)
    if tantivy_times is not None:
        row(f"tantivy any-word BM25 top-{MAX_RESULTS}", tantivy_times,
            f"tarnu text / tantivy {text_p50 / percentile(tantivy_times, 0.5):.2f}")
    peak = tarnu_report["hwm_end"]
    target = PEAK_TARGET.get(count)
    peak_note = f" (target <= {target / 1e9:.1f} GB: {'met' if peak <= target else 'NOT met'})" if target else ""
    print(f"  tarnu process memory: VmRSS {tarnu_report['rss_open'] / 1e6:.0f} MB after opening "
          f"(peak {tarnu_report['hwm_open'] / 1e6:.0f} MB), {tarnu_report['rss_end'] / 1e6:.0f} MB after the queries, "
          f"peak VmHWM {peak / 1e6:.0f} MB{peak_note}; {tarnu_report['rss_start'] / 1e6:.0f} MB before opening")
    print(f"  fresh process, warm file cache: open {tarnu_report['open'] * 1e3:.1f} ms, "
          f"first query (text) {tarnu_report['first_query'] * 1e3:.1f} ms")
    print(f"  answers digest {tarnu_report['digest']}", flush=True)
    return {"name": name, "count": count, "layout": layout, "tarnu": tarnu_report, "fts": fts_times,
            "numpy": numpy_times, "tantivy": tantivy_times}


def summary(results):
    print("\nsummary (p50 ms; ratios lower is better)")
    print(f"  {'memory':14}{'text':>9}{'FTS5':>9}{'ratio':>7}{'target':>8}{'+vector':>9}{'numpy':>9}{'ratio':>7}"
          f"{'target':>8}{'peak MB':>9}{'target':>8}{'open ms':>9}{'1st q ms':>9}")
    for r in results:
        t = r["tarnu"]
        text, vector = percentile(t["text"], 0.5), percentile(t["vector"], 0.5)
        fts, flat = percentile(r["fts"], 0.5), percentile(r["numpy"], 0.5)
        fts_target = FTS_TARGET.get(r["count"])
        vector_target = VECTOR_TARGET.get(r["count"])
        peak_target = PEAK_TARGET.get(r["count"])
        print(f"  {r['name']:14}{text * 1e3:9.2f}{fts * 1e3:9.2f}{text / fts:7.2f}"
              f"{(f'<={fts_target}' if fts_target else '-'):>8}{vector * 1e3:9.2f}{flat * 1e3:9.2f}{vector / flat:7.2f}"
              f"{(f'<={vector_target}' if vector_target else '-'):>8}{t['hwm_end'] / 1e6:9.0f}"
              f"{(f'<={peak_target / 1e6:.0f}' if peak_target else '-'):>8}{t['open'] * 1e3:9.1f}"
              f"{t['first_query'] * 1e3:9.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="100k,1M", help="comma-separated turn counts (100k, 1M, 25000...)")
    parser.add_argument("--layouts", default=",".join(LAYOUTS))
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "tarnu", "scale"))
    parser.add_argument("--workdir", help="where the per-run copy goes (default: <cache>/run/<pid>)")
    parser.add_argument("--rebuild", action="store_true", help="build the cached memories again")
    parser.add_argument("--build-only", action="store_true", help="build the missing memories and stop")
    parser.add_argument("--answers", help="also write every timed query's hits to FILE.<layout>-<size>")
    parser.add_argument("--no-tantivy", action="store_true")
    parser.add_argument("--floor-queries", type=int,
                        help="time the FTS5 and numpy floors over the first N of the queries only (at 1M the FTS5 "
                             "floor takes about a second a query)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-questions", help=argparse.SUPPRESS)
    parser.add_argument("--child-vectors", help=argparse.SUPPRESS)
    parser.add_argument("--child-now", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    import numpy
    import tarnu

    sizes = [parse_size(s) for s in args.sizes.split(",") if s.strip()]
    layouts = [layout.strip() for layout in args.layouts.split(",") if layout.strip()]
    for layout in layouts:
        if layout not in LAYOUTS:
            parser.error(f"unknown layout {layout!r}: choose from {', '.join(LAYOUTS)}")
    os.makedirs(args.cache, exist_ok=True)
    if args.build_only:
        for count in sizes:
            for layout in layouts:
                ensure_memory(args.cache, count, layout, args.rebuild)
        return

    asked = questions()
    query_vectors = unit_vectors(numpy.random.default_rng(QUERY_SEED), len(asked))
    library = tarnu_sqlite_library(args.cache)
    if library:
        fts_version = f"tarnu's own SQLite build (SQLite {library_version(library)}, {library})"
    else:
        fts_version = f"Python's sqlite3 module (SQLite {sqlite3.sqlite_version}): tarnu's build was not reachable"
    print(f"tarnu module: {tarnu.__file__}")
    print(f"data: LoCoMo turns replayed ({args.cache}); vectors: {DIMENSION}-dim normal random, seeded, "
          f"normalised to unit length (turns and queries)")
    print(f"queries: {args.queries} timed after {WARM_UP} warm-up, max_results {MAX_RESULTS}, from {len(asked)} "
          f"LoCoMo questions in a seeded order; FTS5 floor through {fts_version}; numpy {numpy.__version__}, "
          f"one thread")

    results = []
    for count in sizes:
        tantivy_times = None
        if not args.no_tantivy and count <= 100_000:
            tantivy_times = run_tantivy(count, questions(), args.queries)
            if tantivy_times is None:
                print("(tantivy not installed: its row is skipped)")
        for layout in layouts:
            results.append(measure(args.cache, count, layout, asked, query_vectors, args, library, tantivy_times))
    summary(results)


def library_version(library):
    lib = ctypes.CDLL(library)
    lib.sqlite3_libversion.restype = ctypes.c_char_p
    return lib.sqlite3_libversion().decode()


if __name__ == "__main__":
    main()
