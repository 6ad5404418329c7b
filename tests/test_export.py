"""Tarnu.export and Tarnu.import_file: a whole memory to a JSON Lines file
and back, byte for byte, and the files an import refuses."""

import json
import os
import sys

import pytest

import tarnu

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from rule_provider import RuleProvider, embed  # noqa: E402

NOW = 1_700_100_000

TURNS = [
    "I love hiking with my sister in the mountains.",
    "That sounds lovely, which trail did you take?",
    "We took the ridge trail last Saturday and I got sunburnt.",
    "Remember to bring sunscreen next time.",
    "My brother is a chef and I like his spicy curry.",
    "Spicy food is great in winter.",
    "I prefer tea over coffee in the morning.",
    "Green tea or black tea?",
    "I enjoy green tea with my friend at the weekend.",
    "I am learning the piano since January.",
    "Which pieces are you practising?",
    "I play Satie and my teacher says I improve.",
]


def new_memory(path):
    memory = tarnu.Tarnu(str(path))
    memory.set_consolidation_provider(RuleProvider())
    return memory


@pytest.fixture
def dreamed(tmp_path):
    """A file memory after dreams: turns with vectors, knowledge, links,
    impressions, a preference, strengths and the tombstones of a purge."""
    memory = new_memory(tmp_path / "source.db")
    for i, text in enumerate(TURNS):
        memory.store_episode(tarnu.PyNewEpisode(text, "user" if i % 2 == 0 else "assistant", f"s{i // 4}",
                                                NOW - 10_000 + 60 * i, embedding=embed(text)))
    for i in range(5):
        memory.dream(tarnu.PyInteraction(f"I love green tea, cup {i}", "user", "s9", NOW + i), max_batches=None)
    memory.purge_by_age(NOW - 10_000 + 30)  # the first turn goes, leaving a tombstone
    status = memory.status()
    assert status.semantic_node_count and status.link_count and status.preference_count
    assert status.impression_count and status.embedding_count
    return memory


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def fields(values):
    """The public attributes of each value object (they compare by identity)."""
    return [{name: getattr(value, name) for name in dir(value) if not name.startswith("_")} for value in values]


def empty(memory):
    status = memory.status()
    return (status.episode_count, status.semantic_node_count, status.preference_count, status.impression_count,
            status.link_count, status.embedding_count, status.category_count) == (0,) * 7


def answers(memory, text):
    query = tarnu.PyQuery(text, max_results=8, current_timestamp=NOW + 100, embedding=embed(text))
    query.learn = False
    return [(r.node_type, r.node_id, r.content, r.score) for r in memory.query(query)]


def test_round_trip_gives_the_same_bytes_and_the_same_answers(dreamed, tmp_path):
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    written = dreamed.export(first)
    assert written == len(lines_of(first))
    header, end = json.loads(lines_of(first)[0]), json.loads(lines_of(first)[-1])
    assert header == {"format": "tarnu-memory", "version": 1, "schema_version": header["schema_version"]}
    assert end == {"end": True, "rows": sum(1 for line in lines_of(first) if line.startswith(b"["))}

    copy = new_memory(tmp_path / "copy.db")
    assert copy.import_file(first) == written
    assert copy.export(str(second)) == written
    assert first.read_bytes() == second.read_bytes()
    # Everything a host reads answers alike: queries (full text, vectors and
    # the graph), knowledge, categories, preferences, links.
    for text in ["green tea in the morning", "hiking with my sister", "spicy curry", "piano teacher"]:
        assert answers(copy, text) == answers(dreamed, text)
    assert [n.content for n in copy.knowledge()] == [n.content for n in dreamed.knowledge()]
    assert repr(copy.status()) == repr(dreamed.status())
    assert fields(copy.categories()) == fields(dreamed.categories())
    assert fields(copy.preferences()) == fields(dreamed.preferences())
    assert copy.strongest_link() == dreamed.strongest_link()
    # The id counters came along: a new turn gets the id the source would give.
    turn = tarnu.PyNewEpisode("a new turn", "user", "s9", NOW)
    assert copy.store_episode(turn) == dreamed.store_episode(turn)


def test_a_memory_that_holds_anything_is_refused(dreamed, tmp_path):
    path = tmp_path / "export.jsonl"
    dreamed.export(path)
    target = new_memory(tmp_path / "target.db")
    target.store_episode(tarnu.PyNewEpisode("already here", "user", "s", NOW))
    with pytest.raises(ValueError, match="^import needs an empty memory: table episodes holds rows$"):
        target.import_file(path)
    assert [e.content for e in target.episodes_by_session("s")] == ["already here"]
    assert target.status().semantic_node_count == 0


def test_export_reads_one_snapshot_while_another_connection_writes(tmp_path):
    path = tmp_path / "memory.db"
    memory = tarnu.Tarnu(str(path))
    for i in range(3):
        memory.store_episode(tarnu.PyNewEpisode(f"turn {i}", "user", "s", NOW + i))
    other = tarnu.Tarnu(str(path))

    def write_meanwhile(done, total):
        if done == 0:
            other.store_episode(tarnu.PyNewEpisode("written during the export", "user", "s", NOW))

    memory.export(tmp_path / "export.jsonl", progress=write_meanwhile)
    text = (tmp_path / "export.jsonl").read_text()
    assert "written during the export" not in text and text.count('"turn ') == 3
    assert len(memory.episodes_by_session("s")) == 4


def test_progress_reports_rows_and_bytes(dreamed, tmp_path):
    path = tmp_path / "export.jsonl"
    exported, imported = [], []
    dreamed.export(path, progress=lambda done, total: exported.append((done, total)))
    rows = json.loads(lines_of(path)[-1])["rows"]
    assert exported[0] == (0, rows) and exported[-1] == (rows, rows)
    new_memory(tmp_path / "copy.db").import_file(path, lambda done, total: imported.append((done, total)))
    size = path.stat().st_size
    assert imported == [(size, size)]  # a small file: only the closing call


class Stop(Exception):
    pass


def stop(done, total):
    raise Stop(f"{done} of {total}")


def test_an_exception_from_progress_stops_export_and_import(dreamed, tmp_path):
    path = tmp_path / "export.jsonl"
    with pytest.raises(Stop, match="^0 of "):
        dreamed.export(path, progress=stop)
    assert not any("export" in name for name in os.listdir(tmp_path))

    dreamed.export(path)
    before = path.read_bytes()
    with pytest.raises(Stop):
        dreamed.export(path, progress=stop)
    assert path.read_bytes() == before  # the earlier file stays as it was

    target = new_memory(tmp_path / "target.db")
    with pytest.raises(Stop):
        target.import_file(path, progress=stop)
    assert empty(target)
    with pytest.raises(TypeError, match="argument 'progress': 'int' object is not callable"):
        target.import_file(path, progress=3)


# --- Files an import refuses --------------------------------------------------------

def table_line(lines, name):
    return next(i for i, line in enumerate(lines) if line.startswith(b'{"table":"' + name.encode() + b'"'))


def edit_json(lines, index, change):
    value = json.loads(lines[index])
    change(value)
    lines[index] = json.dumps(value, separators=(",", ":")).encode()
    return index


def first_row(name):
    return lambda lines: table_line(lines, name) + 1


def set_in_row(name, column, value):
    def mutate(lines):
        columns = json.loads(lines[table_line(lines, name)])["columns"]
        return edit_json(lines, table_line(lines, name) + 1, lambda row: row.__setitem__(columns.index(column), value))
    return mutate


def cut_last_row(lines):
    lines.pop()  # the end line
    lines[-1] = lines[-1][: len(lines[-1]) // 2]
    return len(lines) - 1


def drop_end_line(lines):
    lines.pop()
    return len(lines)  # reported at the line after the last


def repeat_first_episode(lines):
    at = table_line(lines, "episodes")
    edit_json(lines, at, lambda table: table.__setitem__("rows", table["rows"] + 1))
    lines.insert(at + 2, lines[at + 1])
    return at + 2


def add_after_end(lines):
    lines.append(b"[]")
    return len(lines) - 1


def miscount(lines):
    at = table_line(lines, "impressions")
    rows = json.loads(lines[at])["rows"]
    edit_json(lines, at, lambda table: table.__setitem__("rows", rows + 1))
    return at + 1 + rows  # the next table line finds one missing


def raw_in_content(raw):
    """An episode's text holding `raw` bytes, placed into the line as they are."""
    def mutate(lines):
        at = set_in_row("episodes", "content", "@RAW@")(lines)
        lines[at] = lines[at].replace(b"@RAW@", b"before " + raw + b" after")
        return at
    return mutate


def set_counter(table, value):
    def mutate(lines):
        at = table_line(lines, "sqlite_sequence")
        index = next(i for i in range(at + 1, len(lines)) if json.loads(lines[i])[0] == table)
        return edit_json(lines, index, lambda row: row.__setitem__(1, value))
    return mutate


# The largest id or counter an import takes: 2^62 - 2^32.
MAX_ID = 2**62 - 2**32

BAD_FILES = [
    ("truncated line", cut_last_row, "not a JSON value"),
    ("cut at a line boundary", drop_end_line, "the file ends without its end line"),
    ("unknown format", lambda lines: edit_json(lines, 0, lambda h: h.__setitem__("format", "csv")),
     'unknown format "csv"'),
    ("unknown version", lambda lines: edit_json(lines, 0, lambda h: h.__setitem__("version", 2)),
     "format version 2 is not supported"),
    ("newer schema", lambda lines: edit_json(lines, 0, lambda h: h.__setitem__("schema_version", 999)),
     "newer than this build's"),
    ("unknown table", lambda lines: edit_json(lines, table_line(lines, "impressions"),
                                              lambda t: t.__setitem__("table", "secrets")),
     'unknown table "secrets"'),
    ("unknown column", lambda lines: edit_json(lines, table_line(lines, "episodes"),
                                               lambda t: t["columns"].__setitem__(1, "content; DROP TABLE episodes")),
     'table episodes has no column "content; DROP TABLE episodes"'),
    ("wrong value type", set_in_row("episodes", "timestamp", "yesterday"),
     "column timestamp of table episodes: expected an integer, found a string"),
    ("bad base64", set_in_row("embeddings", "embedding", "not base64!"), "not padded base64"),
    ("duplicate id", repeat_first_episode, "UNIQUE constraint failed: episodes.id"),
    ("link to a missing node", set_in_row("links", "target_id", 10**9), "which the file does not hold"),
    ("embedding of a missing node", set_in_row("embeddings", "node_id", 10**9), "which the file does not hold"),
    ("strength of a missing node", set_in_row("node_strengths", "node_id", 10**9), "which the file does not hold"),
    ("unknown node type", set_in_row("links", "source_type", "planet"), 'unknown node type "planet"'),
    ("row count", miscount, "announced"),
    ("line after the end", add_after_end, "a line after the end line"),
    ("raw invalid bytes", raw_in_content(b"\xff\xfe\xc3"), "not valid UTF-8 (at byte"),
    ("overlong form", raw_in_content(b"\xc0\xaf"), "not valid UTF-8 (at byte"),
    ("encoded surrogate", raw_in_content(b"\xed\xa0\x80"), "not valid UTF-8 (at byte"),
    ("escaped lone high surrogate", set_in_row("episodes", "content", "a \ud800 b"), "surrogate pair"),
    ("escaped lone low surrogate", set_in_row("episodes", "content", "a \udc00 b"),
     "column content of table episodes: expected a string, found a string that is not valid UTF-8"),
    ("knowledge id 2^63 - 1", set_in_row("semantic_nodes", "id", 2**63 - 1),
     f"the id of a row of table semantic_nodes, {2**63 - 1}, is outside 1 to {MAX_ID}"),
    ("knowledge id -2^63", set_in_row("semantic_nodes", "id", -2**63),
     f"the id of a row of table semantic_nodes, {-2**63}, is outside 1 to {MAX_ID}"),
    ("turn id just above the bound", set_in_row("episodes", "id", MAX_ID + 1), "is outside 1 to"),
    ("counter without room", set_counter("episodes", 2**63 - 1),
     f"the counter of table episodes, {2**63 - 1}, is outside 0 to {MAX_ID}"),
]


@pytest.mark.parametrize("mutate, message", [case[1:] for case in BAD_FILES], ids=[case[0] for case in BAD_FILES])
def test_bad_files_are_refused_with_their_line(dreamed, tmp_path, mutate, message):
    path = tmp_path / "export.jsonl"
    dreamed.export(path)
    lines = lines_of(path)
    index = mutate(lines)
    path.write_bytes(b"\n".join(lines) + b"\n")
    target = new_memory(tmp_path / "target.db")
    with pytest.raises(ValueError) as raised:
        target.import_file(path)
    assert str(raised.value).startswith(f"line {index + 1}: "), str(raised.value)
    assert message in str(raised.value)
    assert empty(target)
    # The refused file left the memory able to take a good one.
    dreamed.export(path)
    target.import_file(path)
    assert not empty(target)


def test_the_largest_ids_and_counters_leave_room_to_grow(dreamed, tmp_path):
    path = tmp_path / "export.jsonl"
    dreamed.export(path)
    lines = lines_of(path)
    for table in ("episodes", "semantic_nodes", "preferences"):
        set_counter(table, MAX_ID)(lines)
    path.write_bytes(b"\n".join(lines) + b"\n")
    target = new_memory(tmp_path / "target.db")
    target.import_file(path)
    # The imported memory takes new turns and knowledge beyond the largest ids.
    assert target.store_episode(tarnu.PyNewEpisode("after the import", "user", "s", NOW)) == MAX_ID + 1
    target.store_episode(tarnu.PyNewEpisode("I love green tea in the evening too.", "user", "s", NOW + 1))
    target.dream(tarnu.PyInteraction("I love green tea, cup 9", "user", "s9", NOW + 9), max_batches=None)
    assert max(node.id for node in target.knowledge()) > MAX_ID


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="No such file or directory"):
        tarnu.Tarnu.in_memory().import_file(tmp_path / "absent.jsonl")
    with pytest.raises(OSError):
        tarnu.Tarnu.in_memory().export(tmp_path / "no" / "such" / "directory.jsonl")


@pytest.mark.parametrize("path, error, message", [
    (3, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
    ("export\0.jsonl", ValueError, "embedded null character in path"),
    (b"export\0.jsonl", ValueError, "embedded null character in path"),
])
def test_the_path_is_a_str_bytes_or_path_like(tmp_path, path, error, message):
    memory = tarnu.Tarnu.in_memory()
    for method in (memory.export, memory.import_file):
        with pytest.raises(error, match=f"^{message}$"):
            method(path)
    paths = [tmp_path / "by-path.jsonl", str(tmp_path / "by-str.jsonl"), os.fsencode(tmp_path / "by-bytes.jsonl")]
    assert len({memory.export(path) for path in paths}) == 1
    assert len({open(path, "rb").read() for path in paths}) == 1
    tarnu.Tarnu.in_memory().import_file(paths[2])
