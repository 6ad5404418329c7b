"""Conversation import: `tarnu_tools.ingest` and `tarnu ingest`, each format,
bad lines, a second import of the same file, the provider options the tools
share, and the LoCoMo conversations ingested from a transcript."""

import json
import os
import sys
import time
import types
import zlib

import pytest

import tarnu
import tarnu_tools
from tarnu_tools import cli, provider_options
from tarnu_tools.conversations import BadConversation, read_conversations
from tarnu_tools.times import format_time
from test_cli import assert_failure, run, run_on_terminal, status_of

NOW = 1767225600  # 2026-01-01T00:00:00Z
MAY_1_9H = 1714554000  # 2024-05-01T09:00:00Z


def episodes(memory):
    """Every stored turn in id order: (session, role, content, timestamp)."""
    found, i = [], 1
    while (e := memory.episode(i)) is not None:
        found.append((e.session_id, e.role, e.content, e.timestamp))
        i += 1
    return found


# --- Formats --------------------------------------------------------------------------

# Each case: the file, its text, the format read, the sessions (a given id, or
# None for one named after the file) with their turns (role, content,
# timestamp), and how many messages are left out.
FORMATS = [
    ("json list", "chat.json", json.dumps([
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "I adopted a cat", "timestamp": "2024-05-01T09:00:00Z"},
        {"role": "assistant", "content": [{"type": "text", "text": "Lovely!"}, {"type": "image_url", "url": "x"},
                                          {"type": "text", "text": "Its name?"}]},
        {"role": "assistant", "content": None, "tool_calls": [{"id": "1"}]},
        {"role": "tool", "content": "{}"},
        {"role": "user", "content": "Miso", "timestamp": MAY_1_9H + 60.7},
    ], indent=1), "json", [(None, [
        ("system", "Be brief.", MAY_1_9H - 1),  # before the first time given: the turn after it, less a second
        ("user", "I adopted a cat", MAY_1_9H),
        ("assistant", "Lovely!\nIts name?", MAY_1_9H + 1),
        ("user", "Miso", MAY_1_9H + 60),
    ])], 2),
    ("json object", "trip.json", json.dumps({"session_id": "trip", "messages": [
        {"role": "developer", "content": "Plan trips."},
        {"role": "user", "content": "Lisbon in May?"},
    ]}, indent=2), "json", [("trip", [("system", "Plan trips.", NOW - 1), ("user", "Lisbon in May?", NOW)])], 0),
    ("json lines of messages", "log.jsonl", "\n".join(json.dumps(m) for m in [
        {"role": "user", "content": "first", "timestamp": 1700000000},
        {"role": "assistant", "content": "second", "timestamp": 1700000050},
    ]) + "\n\n", "jsonl", [(None, [("user", "first", 1700000000), ("assistant", "second", 1700000050)])], 0),
    ("json lines of conversations", "many.jsonl", "\n".join(json.dumps(c) for c in [
        {"session_id": "a", "messages": [{"role": "user", "content": "in a", "timestamp": 1700000000}]},
        {"messages": [{"role": "user", "content": "unnamed"}, {"role": "tool", "content": "[]"}]},
        {"session_id": "b", "messages": [{"role": "assistant", "content": "in b"}]},
    ]), "jsonl", [("a", [("user", "in a", 1700000000)]), (None, [("user", "unnamed", 1700000001)]),
                  ("b", [("assistant", "in b", 1700000002)])], 1),
    ("transcript", "talk.txt", "\r\n".join([
        "Ana: I moved to Porto.", "assistant: Congratulations!", "Dr. Who:  two spaces: kept",
        "", "", "[2024-05-01T09:00:00Z] USER: back again", "Ana: see https://example.org/x",
    ]), "transcript", [
        (None, [("user", "Ana: I moved to Porto.", MAY_1_9H - 3), ("assistant", "Congratulations!", MAY_1_9H - 2),
                ("user", "Dr. Who:  two spaces: kept", MAY_1_9H - 1)]),
        (None, [("user", "back again", MAY_1_9H), ("user", "Ana: see https://example.org/x", MAY_1_9H + 1)]),
    ], 0),
    ("transcript opening with a time", "timed.txt", "[1700000000] Ana: hello\n[1700000100] Bo: hi Ana\n",
     "transcript", [(None, [("user", "Ana: hello", 1700000000), ("user", "Bo: hi Ana", 1700000100)])], 0),
]


@pytest.mark.parametrize("name, filename, text, fmt, sessions, left_out", FORMATS, ids=[c[0] for c in FORMATS])
def test_formats(tmp_path, name, filename, text, fmt, sessions, left_out):
    path = tmp_path / filename
    path.write_bytes(text.encode())
    read = read_conversations(str(path), now=NOW)
    assert (read.format, read.left_out) == (fmt, left_out)
    got = [(session, [(e.role, e.content, e.timestamp) for e in turns]) for session, turns in read.sessions]
    assert [turns for _, turns in got] == [turns for _, turns in sessions]
    stem = filename.rsplit(".", 1)[0]
    for (session, _), (given, _) in zip(got, sessions):
        if given is not None:
            assert session == given
        else:
            assert session.startswith(f"{stem}-") and len(session) == len(stem) + 17
    assert len({session for session, _ in got}) == len(got)


def test_ingest_stores_sessions_in_order_and_links_their_turns(tmp_path):
    path = tmp_path / "talk.txt"
    path.write_text("Ana: one\nassistant: two\nAna: three\n\nBo: four\nBo: five\n")
    with tarnu.Tarnu.in_memory(link_turns=True) as memory:
        report = tarnu_tools.ingest(memory, str(path), batch_size=1)
        stored = episodes(memory)
        links = sorted((link.source_id, link.target_id) for link in memory.links() if link.link_type == "temporal")
    assert (report.sessions_stored, report.turns_stored, report.format) == (2, 5, "transcript")
    assert [content for _, _, content, _ in stored] == ["Ana: one", "two", "Ana: three", "Bo: four", "Bo: five"]
    assert [ts for *_, ts in stored] == sorted(ts for *_, ts in stored)
    assert stored[-1][3] <= time.time()  # no time in the file: they end at the moment of the import
    # Linked within each session, never across: a batch of one session each.
    assert links == [(1, 2), (2, 3), (4, 5)]


def test_ingest_reads_an_open_file(tmp_path):
    with open(tmp_path / "notes.txt", "w+b") as f:
        f.write(b"\xef\xbb\xbfAna: with a byte order mark\n")
        f.seek(0)
        with tarnu.Tarnu.in_memory() as memory:
            tarnu_tools.ingest(memory, f)
            [(session, _, content, _)] = episodes(memory)
    assert content == "Ana: with a byte order mark" and session.startswith("notes-")


# --- Bad lines ------------------------------------------------------------------------

BAD = [
    ("talk.txt", b"Ana: hi\nno speaker here\n", "line 2: not 'Speaker: text'"),
    ("talk.txt", b"Ana: hi\n\n[yesterday] Ana: x\n", "line 3: 'yesterday' is not a time"),
    ("talk.txt", b"Ana: hi\nAna:   \n", "line 2: Ana says nothing"),
    ("talk.txt", b"Ana: hi\nBo: caf\xe9\n", "line 2: not UTF-8 text"),
    ("talk.txt", b"\n \n", "no conversation"),
    ("log.jsonl", b'{"role": "user", "content": "hi"}\n{"role": "user", \n', "line 2: not JSON"),
    ("log.jsonl", b'{"role": "user", "content": "a"}\n\n{"role": "narrator", "content": "b"}\n',
     "line 3: unknown role 'narrator'"),
    ("log.jsonl", b'{"role": "user", "content": "a", "timestamp": true}\n{"role": "user", "content": "b"}\n',
     "line 1: timestamp is not Unix seconds or ISO 8601 text"),
    ("log.jsonl", b'{"messages": []}\n{"role": "user", "content": "b"}\n', "line 2: the first line is a conversation"),
    ("log.jsonl", b'{"session_id": "a", "messages": [{"role": "user", "content": "x"}]}\n'
                  b'{"session_id": "a", "messages": [{"role": "user", "content": "y"}]}\n', "session 'a' is given twice"),
    ("log.jsonl", b'{"session_id": "a", "messages": [{"role": "user", "content": "x"}, {"role": "user"}]}\n',
     "line 1, message 2: no content"),
    ("log.jsonl", b'{"role": "tool", "content": "{}"}\n', "no conversation turn"),
    ("chat.json", b'[\n{"role": "user", "content": "hi"},\n{"role": "user" "content": "b"}\n]',
     "line 3: not JSON"),
    ("chat.json", b'[{"role": "user", "content": "hi"}, {"role": "user", "content": 5}]',
     "message 2: content is neither text nor a list of parts"),
    ("chat.json", b'[{"role": "user", "content": "hi", "timestamp": 1e30}]', "message 1: 1000000"),
]


@pytest.mark.parametrize("filename, data, fragment", BAD, ids=[b[2] for b in BAD])
def test_a_bad_line_is_named_and_nothing_of_the_file_is_stored(tmp_path, filename, data, fragment):
    path = tmp_path / filename
    path.write_bytes(data)
    with tarnu.Tarnu.in_memory(link_turns=True) as memory:
        memory.store_episode(tarnu.PyNewEpisode("already here", "user", "s", NOW))
        with pytest.raises(BadConversation) as refused:
            tarnu_tools.ingest(memory, str(path))
        assert memory.status().episode_count == 1
    assert fragment in str(refused.value)


def test_the_command_refuses_a_bad_file_before_creating_the_memory(tmp_path):
    path = tmp_path / "talk.txt"
    path.write_text("Ana: one\nAna: two\nthree\n")
    memory = tmp_path / "new.db"
    assert_failure(run("ingest", memory, path), f"{path}: line 3: not 'Speaker: text'; nothing was stored")
    assert not memory.exists()


# --- A second import ------------------------------------------------------------------


def test_a_second_ingest_of_the_same_file_stores_nothing_and_new_sessions_only(tmp_path):
    memory = tmp_path / "m.db"
    talk = tmp_path / "talk.txt"
    talk.write_text("Ana: I moved to Porto.\nassistant: Nice!\n\nAna: The trams are lovely.\n")
    first = run("ingest", memory, talk)
    assert first.returncode == 0 and first.stderr == "", first
    assert first.stdout == f"ingested 3 turns in 2 sessions from {talk} (transcript) into {memory}\n"
    again = run("ingest", memory, talk)
    assert again.returncode == 0, again
    assert "nothing new" in again.stdout and "2 sessions (3 turns) already in the memory" in again.stdout
    assert status_of(memory)["episode_count"] == 3

    # A session added to the file, and a repeat of a session: only those are new.
    talk.write_text(talk.read_text() + "\nAna: Rent went up.\n\nAna: The trams are lovely.\n")
    third = run("ingest", memory, talk)
    assert third.returncode == 0, third
    assert third.stdout.startswith("ingested 2 turns in 2 sessions") and "2 sessions (3 turns) already" in third.stdout
    with tarnu.Tarnu(str(memory)) as opened:
        contents = [content for _, _, content, _ in episodes(opened)]
    assert contents == ["Ana: I moved to Porto.", "Nice!", "Ana: The trams are lovely.", "Ana: Rent went up.",
                        "Ana: The trams are lovely."]


def test_given_session_ids_are_skipped_when_present(tmp_path):
    lines = tmp_path / "chats.jsonl"
    lines.write_text(json.dumps({"session_id": "a", "messages": [{"role": "user", "content": "in a"}]}) + "\n")
    with tarnu.Tarnu.in_memory(link_turns=True) as memory:
        tarnu_tools.ingest(memory, str(lines))
        lines.write_text(lines.read_text() + json.dumps({"session_id": "b", "messages": [
            {"role": "user", "content": "in b"}]}) + "\n")
        report = tarnu_tools.ingest(memory, str(lines))
        assert (report.sessions_stored, report.sessions_skipped) == (1, 1)
        assert [(s, c) for s, _, c, _ in episodes(memory)] == [("a", "in a"), ("b", "in b")]


def test_progress_on_a_terminal(tmp_path):
    talk = tmp_path / "talk.txt"
    talk.write_text("\n\n".join(f"Ana: turn {i}\nBo: answer {i}" for i in range(5)))
    status, shown = run_on_terminal("ingest", tmp_path / "m.db", talk, "--batch-size", "3")
    assert status == 0, shown
    assert "ingesting:" in shown and "100% 10 turns of 10 turns" in shown and "Traceback" not in shown
    # Elsewhere it stays quiet.
    assert run("ingest", tmp_path / "other.db", talk).stderr == ""


# --- The provider options -------------------------------------------------------------


class HashEmbedder:
    """Eight dimensions of word hashes."""

    name = "hash-8"

    def __init__(self, *args, **kwargs):
        self.made_with = (args, kwargs)

    def embed(self, text):
        vector = [0.0] * 8
        for word in text.lower().split():
            vector[zlib.crc32(word.encode()) % 8] += 1.0
        return vector

    def embed_batch(self, texts):
        return [self.embed(text) for text in texts]


class Made:
    """A stand-in provider class that remembers how it was made."""

    def __init__(self, *args, **kwargs):
        self.made_with = (args, kwargs)


@pytest.fixture
def providers(monkeypatch):
    """A providers package of stand-ins: the local embedder embeds by word
    hashes, the chat provider is the example rule provider."""
    from rule_provider import RuleProvider

    class Chat(RuleProvider):
        def __init__(self, model, base_url=None, api_key=None):
            super().__init__()
            self.made_with = ((model,), {"base_url": base_url})

    module = types.ModuleType("tarnu_tools.providers")
    module.LocalEmbedder = HashEmbedder
    module.OpenAIEmbedder = Made
    module.ChatProvider = Chat
    monkeypatch.setitem(sys.modules, "tarnu_tools.providers", module)
    return module


@pytest.mark.parametrize("spec, kind, made_with", [
    ("local", HashEmbedder, ((), {})),
    ("openai:text-embedding-3-small", Made, (("text-embedding-3-small",), {})),
    ("openai:nomic-embed-text:v1.5", Made, (("nomic-embed-text:v1.5",), {})),
])
def test_embedder_options(providers, spec, kind, made_with):
    embedder = provider_options.make_embedder(spec)
    assert type(embedder) is kind and embedder.made_with == made_with
    assert provider_options.make_embedder(None) is None


@pytest.mark.parametrize("model, url", [("gpt-4o-mini", None), ("qwen2.5", "http://localhost:8080/v1")])
def test_llm_options(providers, model, url):
    chat = provider_options.make_chat_provider(model, url)
    assert isinstance(chat, providers.ChatProvider) and chat.made_with == ((model,), {"base_url": url})
    assert provider_options.make_chat_provider(None) is None


@pytest.mark.parametrize("args", [
    ["ingest", "m.db", "f.txt", "--embedder", "openai:"],
    ["ingest", "m.db", "f.txt", "--embedder", "openai"],
    ["ingest", "m.db", "f.txt", "--embedder", "local:e5"],
    ["ingest", "m.db", "f.txt", "--llm-url", "http://localhost:8080/v1"],
    ["query", "m.db", "x", "--embedder", "e5"],
    ["dream", "m.db", "--llm", "m", "--provider", "p:f"],
    ["dream", "m.db", "--llm-url", "http://x"],
    ["reembed", "m.db"],
    ["reembed", "m.db", "--embedder", "local", "--provider", "p:f"],
    ["mcp", "m.db", "--llm", "m", "--provider", "p:f"],
    ["mcp", "m.db", "--dream-after", "0"],
    ["mcp", "m.db", "--dream-idle", "-1"],
    ["mcp", "m.db", "--dream-idle", "nan"],
])
def test_provider_option_usage_errors_exit_2(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    assert cli.main(args) == 2
    assert not (tmp_path / "m.db").exists()


def test_ingest_with_an_embedder_and_a_chat_model(providers, tmp_path, capsys):
    talk = tmp_path / "talk.txt"
    talk.write_text("\n".join(f"user: My sister Ana told me about hike {i} near the lake." for i in range(20)))
    memory = tmp_path / "m.db"
    assert cli.main(["ingest", str(memory), str(talk), "--embedder", "local", "--llm", "rules"]) == 0
    out = capsys.readouterr().out
    assert "ingested 20 turns in 1 sessions" in out and "consolidated 20 turns into" in out
    counts = status_of(memory)
    assert counts["embedding_count"] > 20 and counts["semantic_node_count"] > 0 and counts["consolidation_backlog"] == 0
    # The same model embeds the question: a query by meaning alone reaches the turns.
    assert cli.main(["query", str(memory), "hike lake", "--embedder", "local", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)


def test_a_model_that_fails_leaves_the_turns_stored_and_says_so(providers, tmp_path, capsys):
    class Down:
        def __init__(self, model, base_url=None, api_key=None):
            pass

        def extract_knowledge(self, batch):
            raise ConnectionError("could not connect")

    providers.ChatProvider = Down
    talk = tmp_path / "talk.txt"
    talk.write_text("\n".join(f"user: turn {i}" for i in range(5)))
    memory = tmp_path / "m.db"
    assert cli.main(["ingest", str(memory), str(talk), "--llm", "m", "--llm-url", "http://localhost:9/v1"]) == 1
    shown = capsys.readouterr()
    assert shown.out.startswith("ingested 5 turns")
    assert shown.err == ("tarnu: the turns are stored, but dreaming over them failed: provider error: "
                         "ConnectionError: could not connect\n")
    assert status_of(memory)["episode_count"] == 5


def test_a_provider_that_cannot_be_loaded_is_one_line(monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(sys.modules, "tarnu_tools.providers", None)
    talk = tmp_path / "talk.txt"
    talk.write_text("Ana: hi\n")
    assert cli.main(["ingest", str(tmp_path / "m.db"), str(talk), "--embedder", "local"]) == 1
    assert capsys.readouterr().err.startswith("tarnu: the providers cannot be loaded")
    assert not (tmp_path / "m.db").exists()


# --- LoCoMo ---------------------------------------------------------------------------

BENCH = os.path.join(os.path.dirname(__file__), "..", "bench")


def test_locomo_from_a_transcript_recalls_as_the_bench_does(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(BENCH)
    import locomo
    import locomo_recall

    if not os.path.isdir(locomo.LOCOMO):
        pytest.skip(f"the LoCoMo conversations are not at {locomo.LOCOMO}")
    conversation = locomo_recall.Conversation("30")

    # The bench's "linked, words only" row: stored turn by turn, asked in turn.
    by_bench = locomo_recall.Row("bench")
    locomo_recall.ask_one_memory(conversation, locomo_recall.Storage("linked", True), None, None, False, by_bench)

    # The same conversation as a transcript, "[time] Speaker: text", a blank
    # line between sessions.
    lines, session = [], None
    for turn in conversation.turns:
        if session is not None and turn.session != session:
            lines.append("")
        session = turn.session
        lines.append(f"[{format_time(turn.timestamp)}] {turn.text}")
    transcript = tmp_path / "locomo-30.txt"
    transcript.write_text("\n".join(lines) + "\n")
    by_ingest = locomo_recall.Row("ingest")
    with tarnu.Tarnu.in_memory(link_turns=True) as memory:
        report = tarnu_tools.ingest(memory, str(transcript))
        assert report.turns_stored == len(conversation.turns)
        stored = episodes(memory)
        assert [(c.rstrip(), ts) for _, _, c, ts in stored] == [(t.text.rstrip(), t.timestamp) for t in conversation.turns]
        dia_of = {number: turn.dia_id for number, turn in enumerate(conversation.turns, 1)}
        for number, question in enumerate(conversation.questions):
            results = locomo_recall.ask(memory, question, None)
            by_ingest.add(("30", number), question, locomo_recall.brought(memory, results, dia_of, by_ingest))
    assert by_ingest.count == by_bench.count == len(conversation.questions)
    assert by_bench.found and by_ingest.sums == by_bench.sums and by_ingest.found == by_bench.found
