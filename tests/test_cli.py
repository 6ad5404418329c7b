"""The ``tarnu`` command line, run as a user runs it: a separate process
(``python -m tarnu_tools`` is what the console script calls), its exit status,
stdout and stderr."""

import json
import os
import pty
import signal
import subprocess
import sys
import time

import pytest

import tarnu

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")
sys.path.insert(0, EXAMPLES)
from rule_provider import RuleProvider  # noqa: E402

PROVIDER = os.path.abspath(os.path.join(EXAMPLES, "rule_provider.py")) + ":RuleProvider"
DAY = 86400
T0 = 1767225600  # 2026-01-01T00:00:00Z


def cli_env(**extra):
    """The environment of a command: no TARNU_KEY, and this process's
    PYTHONPATH made absolute (commands run in other directories) with the
    module's directory after it."""
    env = {k: v for k, v in os.environ.items() if k != "TARNU_KEY"}
    paths = [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths + [os.path.dirname(os.path.abspath(tarnu.__file__))])
    env.update(extra)
    return env


def run(*args, cwd=None, **env):
    return subprocess.run([sys.executable, "-m", "tarnu_tools", *map(str, args)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, cwd=cwd, env=cli_env(**env))


def assert_failure(result, *fragments):
    """Exit 1 with one line `tarnu: ...` on stderr holding each fragment."""
    assert result.returncode == 1, result
    assert result.stderr.startswith("tarnu: ") and result.stderr.count("\n") == 1, result.stderr
    assert "Traceback" not in result.stderr
    for fragment in fragments:
        assert fragment in result.stderr


TURNS = [
    ("I love hiking in the mountains.", "walks", T0),
    ("My sister Ana lives in Lisbon.", "family", T0 + DAY),
    ("We went hiking by the river.", "walks", T0 + 2 * DAY + 3600),
    ("Hiking boots need new laces.", "gear", T0 + 3 * DAY),
]


def fill(memory):
    for text, session, ts in TURNS:
        memory.store_episode(tarnu.PyNewEpisode(text, "user", session, ts))


@pytest.fixture
def plain(tmp_path):
    path = tmp_path / "plain.db"
    with tarnu.Tarnu(str(path)) as memory:
        fill(memory)
    return path


@pytest.fixture
def encrypted(tmp_path):
    path = tmp_path / "secret.db"
    with tarnu.Tarnu.open_encrypted(str(path), "correct horse") as memory:
        fill(memory)
    (tmp_path / "key").write_text("correct horse\n")
    (tmp_path / "wrong").write_text("battery staple\n")
    return path


def status_of(path, **env):
    result = run("status", path, "--json", **env)
    assert result.returncode == 0, result
    return json.loads(result.stdout)


def query(path, *args, **env):
    result = run("query", path, *args, "--json", **env)
    assert result.returncode == 0, result
    return json.loads(result.stdout)


# --- usage --------------------------------------------------------------------------


def test_help_lists_every_form():
    result = run("--help")
    assert result.returncode == 0
    # Each form starts a line of the command list (a long name alone on it).
    listed = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("    ") and line[4] != " "]
    assert listed == ["status", "query", "knowledge", "export", "import", "backup", "rekey", "dream", "reembed",
                      "ingest", "graph", "mcp"]
    assert "TARNU_KEY" in result.stdout


@pytest.mark.parametrize("args", [
    [],
    ["nosuch", "m.db"],
    ["status"],
    ["query", "m.db"],
    ["query", "m.db", "x", "--max-results", "0"],
    ["query", "m.db", "x", "--max-results", "many"],
    ["query", "m.db", "x", "--since", "yesterday"],
    ["query", "m.db", "x", "--until", "2026-13-01"],
    ["query", "m.db", "x", "--since", str(2**63)],
    ["query", "m.db", "x", "--since", "2026-01-03", "--until", "2026-01-02"],
    ["knowledge", "m.db", "--type", "facts"],
    ["knowledge", "m.db", "--limit", "0"],
    ["knowledge", "m.db", "--history", "latest"],
    ["knowledge", "m.db", "--history", "3", "--type", "fact"],
    ["knowledge", "m.db", "--history", "3", "--limit", "2"],
    ["export", "m.db"],
    ["import", "m.db"],
    ["backup", "m.db"],
    ["rekey", "m.db"],
    ["dream", "m.db"],
    ["graph", "m.db"],
    ["graph", "m.db", "-o", "g.html", "--max-links", "-1"],
    ["mcp"],
    ["status", "m.db", "--verbose"],
    # no abbreviations: this one would read a key file named by the value
    ["status", "m.db", "--key-f", "k"],
])
def test_usage_errors_exit_2(tmp_path, args):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2, result
    assert "usage:" in result.stderr or "error:" in result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "m.db").exists()


@pytest.mark.parametrize("args", [
    ["status", "m.db", "--key", "hunter2"],
    ["status", "m.db", "--key=hunter2"],
    ["query", "m.db", "x", "--password", "hunter2"],
    ["status", "m.db", "--passphrase", "hunter2"],
    ["backup", "m.db", "copy.db", "--new-key", "hunter2"],
    ["rekey", "m.db", "--new-key=hunter2"],
])
def test_a_key_is_never_an_option_value(tmp_path, args):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2, result
    assert "hunter2" not in result.stderr


# --- status and query ----------------------------------------------------------------


def test_status_counts(plain):
    counts = status_of(plain)
    assert counts["episode_count"] == 4 and counts["semantic_node_count"] == 0
    assert counts["consolidation_backlog"] == 4 and counts["encrypted"] is False
    text = run("status", plain)
    assert text.returncode == 0 and "turns" in text.stdout and " 4\n" in text.stdout


@pytest.mark.parametrize("args", [
    ["status"], ["query", "--", "x"], ["knowledge"], ["export", "out.jsonl"], ["backup", "copy.db"],
    ["rekey", "--new-key-file", "key"], ["dream", "--provider", PROVIDER], ["graph", "-o", "g.html"],
])
def test_a_missing_memory_is_not_created(tmp_path, args):
    (tmp_path / "key").write_text("k")
    missing = tmp_path / "missing.db"
    result = run(args[0], missing, *args[1:], cwd=tmp_path)
    assert_failure(result, "missing.db")
    assert sorted(os.listdir(tmp_path)) == ["key"]


def test_query_results_and_max_results(plain):
    hits = query(plain, "hiking")
    assert {h["content"] for h in hits} == {TURNS[0][0], TURNS[2][0], TURNS[3][0]}
    assert all(h["node_type"] == "episode" and h["role"] == "user" for h in hits)
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    assert len(query(plain, "hiking", "--max-results", "1")) == 1
    text = run("query", plain, "hiking boots")
    assert text.stdout.splitlines()[0].endswith("2026-01-04T00:00:00Z  Hiking boots need new laces.")


@pytest.mark.parametrize("filters, expected", [
    (["--session", "walks"], {0, 2}),
    (["--since", str(T0 + DAY)], {2, 3}),
    (["--until", str(T0 + 2 * DAY)], {0}),
    # a date alone as --until keeps that whole day; a time without a zone is UTC
    (["--since", "2026-01-03", "--until", "2026-01-03"], {2}),
    (["--since", "2026-01-03T01:00:00", "--until", "2026-01-03T01:00:00Z"], {2}),
    (["--until", "2026-01-03T03:00:00+02:00"], {0, 2}),
    (["--session", "gear", "--until", "2026-01-02"], set()),
])
def test_query_filters(plain, filters, expected):
    hits = query(plain, "hiking", *filters)
    assert {h["content"] for h in hits} == {TURNS[i][0] for i in expected}


def test_query_learns_only_when_asked(plain):
    query(plain, "hiking")
    assert status_of(plain)["link_count"] == 0
    query(plain, "hiking", "--learn")
    assert status_of(plain)["link_count"] > 0


# --- keys ------------------------------------------------------------------------------


def test_encrypted_memory_with_key_file_or_env(encrypted, tmp_path):
    assert status_of(encrypted, TARNU_KEY="correct horse")["episode_count"] == 4
    result = run("query", encrypted, "sister", "--key-file", tmp_path / "key", "--json")
    assert [h["content"] for h in json.loads(result.stdout)] == [TURNS[1][0]]
    # the key file wins over the environment
    assert run("status", encrypted, "--key-file", tmp_path / "key", TARNU_KEY="nope").returncode == 0


@pytest.mark.parametrize("how, fragments", [
    ({"args": ["--key-file", "wrong"]}, ["wrong key"]),
    ({"env": {"TARNU_KEY": "battery staple"}}, ["wrong key"]),
    ({}, ["secret.db is encrypted", "--key-file", "TARNU_KEY"]),
    ({"args": ["--key-file", "absent"]}, ["cannot read key file", "absent"]),
])
def test_key_failures_are_one_line(encrypted, tmp_path, how, fragments):
    args = [a if a not in ("wrong", "absent") else tmp_path / a for a in how.get("args", [])]
    result = run("status", encrypted, *args, **how.get("env", {}))
    assert_failure(result, *fragments)
    assert "battery" not in result.stderr and "horse" not in result.stderr


def read_all(fd, until=None):
    """What the terminal `fd` shows, up to `until` or to its end."""
    shown = b""
    while until is None or until not in shown:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the other side is closed
            break
        if not chunk:
            break
        shown += chunk
    return shown.decode()


@pytest.mark.parametrize("typed, status", [("correct horse", 0), ("battery staple", 1)])
def test_prompt_on_a_terminal(encrypted, typed, status):
    pid, fd = pty.fork()
    if pid == 0:  # the command, with the terminal as its controlling one
        os.execve(sys.executable, [sys.executable, "-m", "tarnu_tools", "status", str(encrypted)], cli_env())
    read_all(fd, until=b"passphrase for")
    os.write(fd, typed.encode() + b"\n")
    shown = read_all(fd)
    os.close(fd)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == status, shown
    assert typed not in shown  # not echoed
    assert ("turns" in shown) == (status == 0) and "Traceback" not in shown

def test_plain_memory_ignores_env_key_and_refuses_a_key_file(plain, tmp_path):
    assert status_of(plain, TARNU_KEY="anything")["episode_count"] == 4
    (tmp_path / "key").write_text("k")
    assert_failure(run("status", plain, "--key-file", tmp_path / "key"), "not encrypted")


def test_rekey(encrypted, tmp_path, plain):
    (tmp_path / "new").write_text("battery staple\n")
    result = run("rekey", encrypted, "--key-file", tmp_path / "key", "--new-key-file", tmp_path / "new")
    assert result.returncode == 0, result
    assert_failure(run("status", encrypted, "--key-file", tmp_path / "key"), "wrong key")
    assert status_of(encrypted, TARNU_KEY="battery staple")["episode_count"] == 4
    assert_failure(run("rekey", plain, "--new-key-file", tmp_path / "new"), "not encrypted")


# --- dream ---------------------------------------------------------------------------------


@pytest.fixture
def chatty(tmp_path):
    """Sixty turns the rule provider finds facts in: six batches."""
    path = tmp_path / "chatty.db"
    with tarnu.Tarnu(str(path)) as memory:
        for i in range(60):
            memory.store_episode(tarnu.PyNewEpisode(f"My sister told me about hike {i} near the lake {i % 7}.",
                                                    "user", f"s{i // 10}", T0 + 600 * i))
    return path


def test_dream_once_and_until_done(chatty, tmp_path):
    result = run("dream", chatty, "--provider", "rule_provider:RuleProvider", cwd=EXAMPLES)
    assert result.returncode == 0, result
    assert result.stderr == ""
    once = status_of(chatty)
    assert once["consolidation_backlog"] == 50 and once["semantic_node_count"] > 0

    result = run("dream", chatty, "--provider", PROVIDER, "--until-done", cwd=tmp_path)
    assert result.returncode == 0, result
    assert "0 turns left" in result.stdout and result.stderr == ""
    assert status_of(chatty)["consolidation_backlog"] == 0


@pytest.mark.parametrize("spec, fragment", [
    ("no_such_module:make", "No module named 'no_such_module'"),
    ("rule_provider:Missing", "has no Missing"),
    ("rule_provider", "not module:factory"),
    ("rule_provider:STOP", "not callable"),
    ("rule_provider:words", "factory rule_provider:words failed: TypeError"),
    ("broken.py:make", "broken.py: ZeroDivisionError"),
    ("absent.py:make", "absent.py: no such file"),
    ("unfit.py:make", "provider error: AttributeError"),
])
def test_dream_provider_failures(chatty, tmp_path, spec, fragment):
    (tmp_path / "broken.py").write_text("1 / 0\n")
    (tmp_path / "unfit.py").write_text("def make():\n    return object()\n")
    if ".py:" in spec:
        spec = str(tmp_path / spec)
    result = run("dream", chatty, "--provider", spec, cwd=EXAMPLES)
    assert_failure(result, fragment)
    assert status_of(chatty)["consolidation_backlog"] == 60


# --- knowledge ------------------------------------------------------------------------------

# Two conversations a month apart, each dreamt over when it ends: the second
# states another employer, which replaces the first.
JOB_SESSIONS = [
    ("january", ["I work at Acme Robotics.", "My sister Ana visited me last week.", "We went hiking by the river."]),
    ("february", ["Big news today.", "I started at Initech on Monday.", "The office has a roof garden."]),
]


@pytest.fixture
def changed_job(tmp_path):
    path = tmp_path / "jobs.db"
    with tarnu.Tarnu(str(path)) as memory:
        memory.set_consolidation_provider(RuleProvider())
        for month, (session, turns) in enumerate(JOB_SESSIONS):
            for i, text in enumerate(turns):
                memory.store_episode(tarnu.PyNewEpisode(text, "user", session, T0 + 31 * DAY * month + 60 * i))
            memory.consolidate()
    return path


def knowledge(path, *args):
    result = run("knowledge", path, *args, "--json")
    assert result.returncode == 0, result
    return json.loads(result.stdout)


def test_knowledge_lists_live_knowledge(changed_job):
    everything = knowledge(changed_job)
    assert [n["content"] for n in everything if n["node_type"] == "fact"] == ["I started at Initech on Monday."]
    assert {n["node_type"] for n in everything} == {"fact", "event"}
    assert all(n["superseded_by"] is None and n["superseded_at"] is None for n in everything)
    assert knowledge(changed_job, "--type", "fact") == [n for n in everything if n["node_type"] == "fact"]
    assert knowledge(changed_job, "--type", "concept") == []
    assert knowledge(changed_job, "--limit", "1") == everything[:1]

    lines = run("knowledge", changed_job).stdout.splitlines()
    assert len(lines) == len(everything)
    fact = next(n for n in everything if n["node_type"] == "fact")
    assert f"{fact['id']}  fact          0.70  I started at Initech on Monday." in lines

    wrong = run("knowledge", changed_job, "--type", "opinion")
    assert wrong.returncode == 2 and "opinion" in wrong.stderr and "relationship" in wrong.stderr


def test_knowledge_history_marks_what_was_replaced(changed_job):
    [current] = knowledge(changed_job, "--type", "fact")
    chain = knowledge(changed_job, "--history", current["id"])
    assert [n["content"] for n in chain] == ["I work at Acme Robotics.", "I started at Initech on Monday."]
    old, new = chain
    assert new == current
    assert old["superseded_by"] == current["id"] and isinstance(old["superseded_at"], int)
    # The replaced node's own chain ends with it, still marked.
    assert knowledge(changed_job, "--history", old["id"]) == [old]

    lines = run("knowledge", changed_job, "--history", current["id"]).stdout.splitlines()
    assert lines[0].startswith(f"{old['id']}  fact          0.70  superseded by {current['id']} at ")
    assert lines[0].endswith("Z  I work at Acme Robotics.")
    assert lines[1].startswith(f"{current['id']}  fact          0.70  live ")
    assert lines[1].endswith("  I started at Initech on Monday.")
    assert_failure(run("knowledge", changed_job, "--history", "999"), "no knowledge with id 999")


def run_on_terminal(*args, cwd=None):
    """Runs the command with stderr on a pseudo-terminal; (status, stderr text)."""
    master, slave = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "tarnu_tools", *map(str, args)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=slave, cwd=cwd, env=cli_env())
    os.close(slave)
    shown = read_all(master)
    os.close(master)
    process.stdout.read()
    process.stdout.close()
    return process.wait(), shown


def test_dream_until_done_draws_progress_on_a_terminal(chatty):
    status, shown = run_on_terminal("dream", chatty, "--provider", PROVIDER, "--until-done")
    assert status == 0
    assert "dreaming:" in shown and "of 60 turns" in shown


def test_interrupt_exits_130_quietly(chatty, tmp_path):
    (tmp_path / "stall.py").write_text(
        "import pathlib, time\n"
        "class Stall:\n"
        "    def extract_knowledge(self, episodes):\n"
        "        pathlib.Path('started').touch()\n"
        # Short sleeps: a signal that arrives between the touch and the
        # start of a sleep is only seen when the interpreter next runs
        # bytecode, which one long sleep would put off for its whole length.
        "        for _ in range(6000):\n"
        "            time.sleep(0.1)\n"
        "        return []\n")
    process = subprocess.Popen([sys.executable, "-m", "tarnu_tools", "dream", str(chatty), "--provider",
                                "stall.py:Stall"], cwd=tmp_path, env=cli_env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               # A runner started in the background ignores SIGINT,
                               # and a child inherits that; the command is meant
                               # for a terminal, where Ctrl-C is delivered.
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Waits for the provider to start (the test's own timeout bounds it).
    while not (tmp_path / "started").exists() and process.poll() is None:
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the command did not stop on SIGINT")
    assert process.returncode == 130, err
    assert err == "" and out == ""


EMBEDDER = """
import zlib
class Hash:
    name = "hash-8"
    def embed(self, text):
        v = [0.0] * 8
        for w in text.lower().split():
            v[zlib.crc32(w.encode()) % 8] += 1.0
        return v
class Flaky(Hash):
    def embed(self, text):
        if "sister" in text:
            raise RuntimeError("no vector today")
        return super().embed(text)
"""


def test_reembed(plain, tmp_path):
    (tmp_path / "embedder.py").write_text(EMBEDDER)
    result = run("reembed", plain, "--provider", "embedder:Hash", "--batch-size", "3", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == "", result
    assert status_of(plain)["embedding_count"] == 4
    status, shown = run_on_terminal("reembed", plain, "--provider", "embedder:Hash", cwd=tmp_path)
    assert status == 0 and "embedding:" in shown and "of 4 texts" in shown
    result = run("reembed", plain, "--provider", "embedder:Flaky", cwd=tmp_path)
    assert_failure(result, "1 texts have no vector", "no vector today")


def test_graph_page(chatty, tmp_path):
    assert run("dream", chatty, "--provider", PROVIDER).returncode == 0
    page = tmp_path / "graph.html"
    result = run("graph", chatty, "-o", page, "--max-links", "3")
    assert result.returncode == 0, result
    assert "3 of 20 links" in result.stdout and page.read_text().startswith("<!")
    assert_failure(run("graph", chatty, "-o", chatty), "is the memory's own file")


def test_mcp_without_its_sdk_is_one_line(plain):
    # `import mcp` fails as it does where the extra is not installed.
    code = "import sys; sys.modules['mcp'] = None; from tarnu_tools.cli import main; sys.exit(main())"
    result = subprocess.run([sys.executable, "-c", code, "mcp", str(plain)], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, env=cli_env())
    assert_failure(result, "pip install 'tarnu[mcp]'")


# --- export, import, backup --------------------------------------------------------------



def counts(path, **env):
    found = status_of(path, **env)
    return {k: v for k, v in found.items() if k not in ("path", "encrypted")}


def test_export_import_round_trip(chatty, tmp_path):
    assert run("dream", chatty, "--provider", PROVIDER).returncode == 0
    out = tmp_path / "memory.jsonl"
    result = run("export", chatty, out)
    assert result.returncode == 0 and result.stderr == "", result
    copy = tmp_path / "copy.db"
    result = run("import", copy, out)
    assert result.returncode == 0 and result.stderr == "", result
    assert counts(copy) == counts(chatty)
    # The same results in the same order; scores may differ in their last
    # digits, because recency is reckoned from the moment each query runs.
    copied, source = query(copy, "sister lake 3"), query(chatty, "sister lake 3")
    assert [{**h, "score": None} for h in copied] == [{**h, "score": None} for h in source]
    assert [h["score"] for h in copied] == pytest.approx([h["score"] for h in source], rel=1e-6)


def test_import_into_a_new_encrypted_memory(encrypted, tmp_path):
    out = tmp_path / "memory.jsonl"
    assert run("export", encrypted, out, "--key-file", tmp_path / "key").returncode == 0
    copy = tmp_path / "copy.db"
    assert run("import", copy, out, TARNU_KEY="new key").returncode == 0
    assert not copy.read_bytes().startswith(b"SQLite format 3")
    assert counts(copy, TARNU_KEY="new key") == counts(encrypted, TARNU_KEY="correct horse")


def test_import_failures(plain, tmp_path):
    out = tmp_path / "memory.jsonl"
    assert run("export", plain, out).returncode == 0
    before = counts(plain)
    assert_failure(run("import", plain, out), "not empty")
    assert counts(plain) == before

    lines = out.read_text().splitlines(keepends=True)
    bad = tmp_path / "bad.jsonl"
    bad.write_text(lines[0] + "{not json\n" + "".join(lines[2:]))
    fresh = tmp_path / "fresh.db"
    assert_failure(run("import", fresh, bad), "bad.jsonl", "line 2")
    assert_failure(run("import", fresh, tmp_path / "absent.jsonl"), "absent.jsonl")
    # the memory a failed import created is not left behind
    assert not [name for name in os.listdir(tmp_path) if name.startswith("fresh.db")]
    assert_failure(run("export", plain, plain), "is the memory's own file")
    assert counts(plain) == before


@pytest.mark.parametrize("command", [["export"], ["backup"], ["graph", "-o"]])
@pytest.mark.parametrize("suffix", ["-wal", "-shm", "-journal"])
def test_outputs_never_replace_a_companion_of_a_memory_in_use(plain, command, suffix):
    # An agent holds the memory open: its write-ahead log and index exist.
    with tarnu.Tarnu(str(plain)) as agent:
        agent.store_episode(tarnu.PyNewEpisode("the agent is here", "user", "s", T0))
        # (Readers write their marks into the -shm file: its size is what stays.)
        log, index = open(f"{plain}-wal", "rb").read(), os.path.getsize(f"{plain}-shm")
        result = run(command[0], plain, *command[1:], f"{plain}{suffix}")
        assert_failure(result, "is the memory's own file")
        assert open(f"{plain}-wal", "rb").read() == log and os.path.getsize(f"{plain}-shm") == index
        assert not os.path.exists(f"{plain}-journal")
        agent.store_episode(tarnu.PyNewEpisode("and stays", "user", "s", T0 + 1))
    assert counts(plain)["episode_count"] == len(TURNS) + 2


@pytest.mark.parametrize("complete", [False, True], ids=["refused file", "valid file"])
def test_a_failed_import_never_touches_a_memory_another_process_created(plain, tmp_path, complete):
    """The import reads its file from a pipe, so the test decides when it
    ends: first half, then another process creates the target and stores
    turns in it, then the rest (with a wrong end count, or whole)."""
    export = tmp_path / "memory.jsonl"
    assert run("export", plain, export).returncode == 0
    lines = export.read_bytes().splitlines(keepends=True)
    if not complete:
        lines[-1] = lines[-1].replace(b'"rows":', b'"rows":1')
    pipe, target = tmp_path / "pipe", tmp_path / "new.db"
    os.mkfifo(pipe)
    importer = subprocess.Popen([sys.executable, "-m", "tarnu_tools", "import", str(target), str(pipe)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=cli_env())
    with open(pipe, "wb") as feed:  # opens once the importer has opened its end
        feed.writelines(lines[:3])
        feed.flush()
        other = subprocess.run([sys.executable, "-c", OTHER_WRITER, str(target)], capture_output=True, text=True,
                               env=cli_env(), timeout=120)
        assert other.returncode == 0 and other.stdout == "stored 50\n", other
        feed.writelines(lines[3:])
    out, err = importer.communicate(timeout=120)
    assert importer.returncode == 1, (out, err)
    assert_failure(subprocess.CompletedProcess(importer.args, importer.returncode, out, err),
                   "was created by another process" if complete else "the end line counts")
    assert counts(target)["episode_count"] == 50
    assert sorted(os.listdir(tmp_path)) == sorted(["memory.jsonl", "pipe", "new.db", "plain.db"])


# Another program that opens the new memory while an import into it runs.
OTHER_WRITER = """
import sys, tarnu
memory = tarnu.Tarnu(sys.argv[1])
for i in range(50):
    memory.store_episode(tarnu.PyNewEpisode(f"theirs {i}", "user", "s", 1_700_000_000 + i))
print("stored 50")
"""


def test_import_names_that_are_no_memory_file(tmp_path, plain):
    out = tmp_path / "memory.jsonl"
    assert run("export", plain, out).returncode == 0
    assert_failure(run("import", f"{tmp_path}/newdir/", out), "is a directory")
    assert not os.path.exists(tmp_path / "newdir")
    notes = tmp_path / "notes.txt"
    notes.write_text("shopping: milk, eggs\n")
    for args in (["status", notes], ["import", notes, out], ["query", notes, "milk"]):
        assert_failure(run(*args), "is not a tarnu memory")
    assert notes.read_text() == "shopping: milk, eggs\n"


def test_export_and_import_draw_progress_on_a_terminal(chatty, tmp_path):
    out = tmp_path / "memory.jsonl"
    status, shown = run_on_terminal("export", chatty, out)
    assert status == 0 and "exporting:" in shown
    status, shown = run_on_terminal("import", tmp_path / "copy.db", out)
    assert status == 0 and "importing:" in shown


def test_backup(plain, encrypted, tmp_path):
    copy = tmp_path / "copy.db"
    assert run("backup", plain, copy).returncode == 0
    assert counts(copy) == counts(plain)

    (tmp_path / "new").write_text("battery staple\n")
    secret_copy = tmp_path / "secret-copy.db"
    result = run("backup", encrypted, secret_copy, "--key-file", tmp_path / "key", "--new-key-file", tmp_path / "new")
    assert result.returncode == 0, result
    assert counts(secret_copy, TARNU_KEY="battery staple") == counts(encrypted, TARNU_KEY="correct horse")
    assert_failure(run("status", secret_copy, "--key-file", tmp_path / "key"), "wrong key")
    assert_failure(run("backup", plain, plain), "is the memory's own file")
