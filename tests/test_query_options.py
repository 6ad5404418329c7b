"""The keyword-only options of PyQuery and PyNewEpisode, end to end: each
default gives exactly today's query, and each option does what it says."""

import ast
import math
import subprocess
import sys
from types import SimpleNamespace

import pytest

import tarnu

# Turn times after the present: every turn's recency is exactly 1, so scores
# do not drift with the clock between two queries that should agree.
FUTURE = 4_000_000_000

EVERY_QUERY_DEFAULT = dict(session_id=None, since=None, until=None, category_id=None, topics=[],
                           mentioned_entities=[], sentiment=0.0, exclude_terms=[], current_timestamp=None,
                           fusion_weights=None, embedding=None, learn=True)


def turn(content, session="s1", timestamp=FUTURE, **options):
    return tarnu.PyNewEpisode(content, "user", session, timestamp, **options)


def ask(memory, text, **options):
    return memory.query(tarnu.PyQuery(text, **options))


def ids(results):
    return [r.node_id for r in results]


class Counting:
    """An embedding provider that counts its calls and answers `vector`."""

    def __init__(self, vector):
        self.vector = vector
        self.calls = []

    def embed(self, text):
        self.calls.append(("embed", text))
        return self.vector

    def embed_query(self, text):
        self.calls.append(("embed_query", text))
        return self.vector

    def embed_batch(self, texts):
        self.calls.append(("embed_batch", list(texts)))
        return [self.vector for _ in texts]


# Every table's rows, read by another process (a second SQLite library in
# this one would drop tarnu's file locks when it closes).
_DUMP = """
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
names = [n for (n,) in db.execute(
    "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name")]
print(repr({n: sorted(repr(row) for row in db.execute('SELECT * FROM "%s"' % n)) for n in names}))
"""


def tables(path):
    out = subprocess.run([sys.executable, "-c", _DUMP, path], check=True, capture_output=True, text=True).stdout
    return ast.literal_eval(out)


def file_bytes(path):
    """The bytes of the database file and of its write-ahead log, if any."""
    found = {}
    for suffix in ("", "-wal"):
        try:
            with open(path + suffix, "rb") as f:
                found[suffix] = f.read()
        except FileNotFoundError:
            pass
    return found


# --- Defaults ------------------------------------------------------------------------------------


def small_memory():
    """Three turns, two sessions, two temporal links and vectors, with a
    provider that embeds the queries: all three retrievers take part."""
    memory = tarnu.Tarnu.in_memory()
    memory.set_embedding_provider(Counting([0.9, 0.1]))
    a = memory.store_episode(turn("I walked the dog by the river", topics=["pets"], embedding=[1.0, 0.0]))
    b = memory.store_episode(turn("The dog loves the river", "s2", preceding_episode=a, sentiment=0.5,
                                  embedding=[0.7, 0.3]))
    memory.store_episode(turn("We talked about the weather", preceding_episode=b, embedding=[0.0, 1.0]))
    return memory


def test_every_default_given_is_todays_query():
    plain, explicit = small_memory(), small_memory()
    # Several rounds: what the earlier queries taught each memory must agree too.
    for text in ["dog river", "weather", "dog", "river walk"]:
        expected = [(r.node_type, r.node_id, r.content, r.score) for r in ask(plain, text)]
        assert expected
        got = [(r.node_type, r.node_id, r.content, r.score) for r in ask(explicit, text, **EVERY_QUERY_DEFAULT)]
        assert got == expected


# --- The time window and the session --------------------------------------------------------------


@pytest.fixture
def timeline(memory):
    """Turns about the dog in two sessions at three times."""
    return {key: memory.store_episode(turn(f"walking the dog, part {key}", session, timestamp))
            for key, session, timestamp in [("a", "home", 1_000), ("b", "work", 2_000), ("c", "home", 3_000)]}


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, "abc"),
        (dict(session_id="home"), "ac"),
        (dict(session_id="Home"), ""),
        (dict(since=2_000), "bc"),
        (dict(until=2_000), "ab"),
        (dict(since=2_000, until=2_000), "b"),
        (dict(since=1_500, until=2_500, session_id="home"), ""),
        (dict(since=-(2**63), until=2**63 - 1, session_id="work"), "b"),
    ],
)
def test_session_and_time_window_restrict_the_words_retriever(memory, timeline, options, expected):
    results = ask(memory, "dog", max_results=10, learn=False, **options)
    assert sorted(ids(results)) == sorted(timeline[key] for key in expected)


@pytest.fixture
def leaky(memory):
    """Turns the vector list and the temporal links would bring in beside the
    words of "dog" and the vector [1, 0]: {id: (session, timestamp)}."""
    toward, away = [1.0, 0.0], [0.0, 1.0]
    a = memory.store_episode(turn("the dog sleeps by the river", "home", 1_000, embedding=toward))
    b = memory.store_episode(turn("an evening at the office", "work", 1_000, embedding=toward, preceding_episode=a))
    c = memory.store_episode(turn("the dog runs in the park", "home", 3_000, embedding=away))
    d = memory.store_episode(turn("a song on the radio", "home", 3_000, embedding=toward, preceding_episode=a))
    e = memory.store_episode(turn("lunch with colleagues", "work", 3_000, embedding=away, preceding_episode=c))
    return {a: ("home", 1_000), b: ("work", 1_000), c: ("home", 3_000), d: ("home", 3_000), e: ("work", 3_000)}


@pytest.mark.parametrize(
    "options, allowed",
    [
        (dict(session_id="home"), lambda session, timestamp: session == "home"),
        (dict(since=2_000), lambda session, timestamp: timestamp >= 2_000),
        (dict(until=2_000), lambda session, timestamp: timestamp <= 2_000),
    ],
    ids=["session_id", "since", "until"],
)
def test_session_and_time_window_restrict_every_retriever(memory, leaky, options, allowed):
    results = ask(memory, "dog", max_results=10, embedding=[1.0, 0.0], learn=False, **options)
    assert results
    assert [r.node_id for r in results if not allowed(*leaky[r.node_id])] == []


def test_until_before_since_is_refused_when_the_query_runs(memory, timeline):
    query = tarnu.PyQuery("dog", since=10)
    query.until = 5  # each bound alone is fine
    with pytest.raises(ValueError, match=r"^until \(5\) is before since \(10\)$"):
        memory.query(query)
    query.since = 5
    assert ids(memory.query(query)) == []


# --- Ranking: context, the clock and the fusion weights ---------------------------------------------


@pytest.mark.parametrize(
    "option, one, other",
    [("topics", ["pets"], ["music", "films"]), ("mentioned_entities", ["Rex"], ["Anna"]), ("sentiment", 1.0, -1.0)],
)
def test_the_turn_whose_context_matches_the_query_ranks_first(memory, option, one, other):
    # The same words: only the context tells the two turns apart.
    first = memory.store_episode(turn("we talked about the dog", **{option: one}))
    second = memory.store_episode(turn("we talked about the dog", **{option: other}))
    assert ids(ask(memory, "dog", learn=False, **{option: one}))[0] == first
    assert ids(ask(memory, "dog", learn=False, **{option: other}))[0] == second


def test_current_timestamp_is_the_present_that_recency_counts_from(memory):
    memory.store_episode(turn("the dog", timestamp=1_000_000))

    def score(now):
        return ask(memory, "dog", current_timestamp=now, learn=False)[0].score

    month = 30 * 86_400
    assert score(0) == score(1_000_000)  # a turn from the future is as recent as can be
    assert score(1_000_000) > score(1_000_000 + month) > score(1_000_000 + 12 * month)
    assert score(1_000_000 + month) == score(1_000_000 + month)


def test_fusion_weights_choose_between_the_rankings(memory):
    words = memory.store_episode(turn("the dog sleeps", embedding=[0.0, 1.0]))
    vector = memory.store_episode(turn("a quiet afternoon", embedding=[1.0, 0.0]))

    def ranking(weights):
        return ids(ask(memory, "dog", embedding=[1.0, 0.0], fusion_weights=weights, learn=False))

    assert ranking((1.0, 0.0, 0.0))[0] == words
    assert ranking((0.0, 1.0, 0.0))[0] == vector
    assert ranking((1.0, 4.0, 1.0))[0] == vector
    assert sorted(ranking(None)) == sorted([words, vector])


# --- Exclusion and the knowledge category -------------------------------------------------------------


def test_excluded_terms_drop_results_whatever_their_case(memory):
    memory.store_episode(turn("the dog and the Cat"))
    kept = memory.store_episode(turn("the dog alone"))
    assert ids(ask(memory, "dog", exclude_terms=["cAT"], learn=False)) == [kept]
    assert ids(ask(memory, "dog", exclude_terms=["dog"], learn=False)) == []
    assert len(ask(memory, "dog", exclude_terms=["horse"], learn=False)) == 2


def test_excluded_results_leave_their_places_to_the_next(memory):
    for i in range(3):
        memory.store_episode(turn(f"dog dog dog cat {i}"))
    for i in range(4):
        memory.store_episode(turn(f"one dog among many words, number {i}"))
    # Without the exclusion, the turns about the cat are the best three.
    assert all("cat" in r.content for r in ask(memory, "dog", max_results=3, learn=False))
    results = ask(memory, "dog", max_results=3, exclude_terms=["cat"], learn=False)
    assert len(results) == 3
    assert not any("cat" in r.content for r in results)


def test_category_id_leaves_out_knowledge_of_other_categories(memory):
    class FactProvider:
        def extract_knowledge(self, episodes):
            return [SimpleNamespace(content="Anna lives in Lisbon", node_type="fact", confidence=0.9,
                                    source_episodes=[e.id for e in episodes])]

    # Consolidation waits for a batch of three turns.
    for i, text in enumerate(["My sister Anna lives in Lisbon.", "It rained.", "Trains are late."]):
        memory.store_episode(turn(text, timestamp=1_767_000_000 + i))
    memory.set_consolidation_provider(FactProvider())
    assert memory.consolidate().nodes_created == 1
    [fact] = memory.knowledge()
    assert memory.node_category(fact.id) is None

    def kinds(**options):
        return {r.node_type for r in ask(memory, "Anna Lisbon", learn=False, **options)}

    assert kinds() == {"episode", "semantic"}
    assert kinds(category_id=1) == {"episode"}


# --- Vectors given in place of the provider's ---------------------------------------------------------


def test_a_query_with_its_own_vector_does_not_ask_the_provider(memory):
    model = Counting([0.0, 1.0])
    memory.set_embedding_provider(model)
    near = memory.store_episode(turn("first", embedding=[1.0, 0.0]))
    far = memory.store_episode(turn("second", embedding=[0.0, 1.0]))
    assert model.calls == []

    # No word in common: only the vector finds anything.
    assert ids(ask(memory, "unrelated words", embedding=[1.0, 0.1], learn=False))[0] == near
    assert model.calls == []
    assert ids(ask(memory, "unrelated words", learn=False))[0] == far
    assert model.calls == [("embed_query", "unrelated words")]


def test_a_turn_with_its_own_vector_stores_it_instead_of_the_providers(memory):
    model = Counting([0.0, 0.0, 1.0])
    memory.set_embedding_provider(model)
    own = memory.store_episode(turn("given", embedding=(0.5, -0.25)))
    [also_own, embedded] = memory.store_episodes([turn("also given", embedding=[2.0]), turn("embedded")])
    assert model.calls == [("embed_batch", ["embedded"])]
    assert memory.status().embedding_count == 3
    # No word in common: each is found by its own vector alone.
    assert ids(ask(memory, "nothing alike", embedding=[0.5, -0.25], learn=False)) == [own]
    assert ids(ask(memory, "nothing alike", embedding=[3.0], learn=False)) == [also_own]
    assert ids(ask(memory, "nothing alike", embedding=[0.0, 0.0, 1.0], learn=False)) == [embedded]


@pytest.mark.parametrize("budget", [0, 1 << 20], ids=["from the table", "from memory"])
def test_vectors_of_other_lengths_are_never_similar(memory, budget):
    memory.set_vector_cache_budget(budget)
    short = memory.store_episode(turn("alpha", embedding=[1.0, 0.0]))
    long = memory.store_episode(turn("beta", embedding=[1.0, 0.0, 0.0]))
    assert ids(ask(memory, "gamma", embedding=[1.0, 0.0], learn=False)) == [short]
    assert ids(ask(memory, "gamma", embedding=[1.0, 0.0, 0.0], learn=False)) == [long]
    assert ids(ask(memory, "gamma", embedding=[1.0], learn=False)) == []


# --- The preceding turn -------------------------------------------------------------------------------


def test_preceding_episode_links_the_turns_in_time(memory):
    first = memory.store_episode(turn("first"))
    second = memory.store_episode(turn("second", preceding_episode=first))
    [(kind, node, weight)] = memory.neighbors("episode", first, 1)
    assert (kind, node) == ("episode", second) and weight > 0
    assert memory.strongest_link() == (("episode", first), ("episode", second), pytest.approx(0.5))


@pytest.mark.parametrize("store", ["store_episode", "store_episodes"])
def test_a_turn_following_no_stored_turn_is_refused_and_nothing_is_stored(memory, store):
    first = memory.store_episode(turn("first"))
    memory.purge_by_weakness(math.inf)
    kept = memory.store_episode(turn("kept"))
    before = repr(memory.status())
    for missing in (first, kept + 100):  # purged, never stored
        orphan = turn("orphan", preceding_episode=missing)
        where = "" if store == "store_episode" else "episodes[1]: "
        with pytest.raises(RuntimeError) as raised:
            if store == "store_episode":
                memory.store_episode(orphan)
            else:
                memory.store_episodes([turn("fine"), orphan])
        assert str(raised.value) == f"invalid input: {where}preceding_episode {missing} is no stored episode"
        assert repr(memory.status()) == before


# --- Turns linked in conversation order -----------------------------------------------------------------


def temporal_links(memory):
    return sorted((link.source_id, link.target_id) for link in memory.links() if link.link_type == "temporal")


def stored_preceding(path):
    """Each turn's preceding episode as its stored context records it."""
    import json
    import sqlite3

    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT id, context_json FROM episodes ORDER BY id").fetchall()
    return {id: json.loads(context)["preceding_episode"] for id, context in rows}


@pytest.mark.parametrize("store", ["store_episode", "store_episodes"])
def test_linked_turns_follow_the_latest_earlier_turn_of_their_session(db_path, store):
    memory = tarnu.Tarnu(db_path, link_turns=True)
    given = [turn("a1", "a", 100), turn("b1", "b", 105), turn("a2", "a", 110), turn("a0", "a", 90),
             turn("a-late", "a", 105), turn("a3", "a", 110), turn("b2", "b", 200), turn("a4", "a", 300)]
    if store == "store_episode":
        a1, b1, a2, a0, late, a3, b2, a4 = [memory.store_episode(t) for t in given]
    else:
        a1, b1, a2, a0, late, a3, b2, a4 = memory.store_episodes(given)
    expected = {
        a1: None, b1: None,
        a2: a1,     # the session's latest turn, not the other session's
        a0: None,   # earlier than every turn of its session: it follows none
        late: a1,   # stored late, it follows the latest turn at or before its own time
        a3: a2,     # equal times: the later id wins
        b2: b1, a4: a3,
    }
    del memory
    assert stored_preceding(db_path) == expected
    memory = tarnu.Tarnu(db_path)
    assert temporal_links(memory) == sorted((p, t) for t, p in expected.items() if p is not None)


def test_a_named_preceding_turn_wins_and_the_default_stores_the_turns_as_given(db_path):
    memory = tarnu.Tarnu.in_memory(link_turns=True)
    first = memory.store_episode(turn("first", timestamp=1))
    second = memory.store_episode(turn("second", timestamp=2))
    third = memory.store_episode(turn("third", timestamp=3, preceding_episode=first))
    assert temporal_links(memory) == [(first, second), (first, third)]

    plain = tarnu.Tarnu(db_path)
    plain.store_episodes([turn("first", timestamp=1), turn("second", timestamp=2)])
    assert temporal_links(plain) == []
    del plain
    assert stored_preceding(db_path) == {1: None, 2: None}


@pytest.mark.parametrize("open_memory", [
    lambda path: tarnu.Tarnu(path, link_turns=True),
    lambda path: tarnu.Tarnu.open_encrypted(path, "key", link_turns=True),
    lambda path: tarnu.Tarnu.in_memory(link_turns=True),
])
def test_every_way_of_opening_takes_link_turns_by_keyword_only(db_path, open_memory):
    memory = open_memory(db_path)
    first = memory.store_episode(turn("first", timestamp=1))
    second = memory.store_episode(turn("second", timestamp=2))
    assert temporal_links(memory) == [(first, second)]
    with pytest.raises(TypeError):
        tarnu.Tarnu(db_path, True)


# --- Asking without learning ----------------------------------------------------------------------------


def test_a_query_that_does_not_learn_writes_nothing(db_path):
    memory = tarnu.Tarnu(db_path)
    a = memory.store_episode(turn("I walked the dog by the river", embedding=[1.0, 0.0]))
    b = memory.store_episode(turn("The dog loves the river", preceding_episode=a, embedding=[0.8, 0.2]))
    memory.store_episode(turn("The river was cold", "s2", preceding_episode=b, embedding=[0.5, 0.5]))
    assert ask(memory, "dog river")  # a first lesson, so that there are strengths and links to change

    files, rows = file_bytes(db_path), tables(db_path)
    assert "-wal" in files
    for _ in range(3):
        assert len(ask(memory, "dog river", embedding=[1.0, 0.0], learn=False)) == 3
    assert file_bytes(db_path) == files
    assert tables(db_path) == rows

    assert ask(memory, "dog river", embedding=[1.0, 0.0])
    assert tables(db_path)["node_strengths"] != rows["node_strengths"]
