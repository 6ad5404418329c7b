"""Vectors from the host: the embedding provider, storing many turns at once,
and queries that reach the vector retriever."""

import gc
import os
import sqlite3
import struct
import warnings
import weakref

import numpy as np
import pytest

import tarnu

# A tiny deterministic model: every word of a concept points along that
# concept's axis, so texts about the same thing are similar whatever their words.
CONCEPTS = [
    {"cat", "cats", "kitten", "feline", "purrs"},
    {"car", "cars", "automobile", "vehicle", "drives"},
    {"rain", "storm", "weather", "umbrella"},
]


def concept_vector(text):
    words = {w.strip(".,?!").lower() for w in text.split()}
    return [float(len(words & concept)) for concept in CONCEPTS] + [0.1]


class Model:
    """embed and embed_query by concept; records every call."""

    def __init__(self):
        self.calls = []

    def embed(self, text):
        self.calls.append(("embed", text))
        return concept_vector(text)

    def embed_query(self, text):
        self.calls.append(("embed_query", text))
        return concept_vector(text)


class BatchModel(Model):
    def embed_batch(self, texts):
        self.calls.append(("embed_batch", list(texts)))
        return np.array([concept_vector(t) for t in texts], dtype=np.float32)


class Answering:
    """A provider whose embed gives `answer(text)`."""

    def __init__(self, answer):
        self.answer = answer

    def embed(self, text):
        return self.answer(text)


def turn(content, session="s1", timestamp=1_000):
    return tarnu.PyNewEpisode(content, "user", session, timestamp)


def stored_vectors(db_path):
    """The stored episode vectors, {episode id: tuple of floats}, read from the file."""
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT node_id, embedding FROM embeddings WHERE node_type = 'episode'").fetchall()
    return {node: struct.unpack(f"<{len(blob) // 4}f", blob) for node, blob in rows}


def contents(results):
    return [r.content for r in results]


@pytest.fixture
def file_memory(db_path):
    return tarnu.Tarnu(db_path)


# --- The provider protocol ------------------------------------------------------------------


def f32(values):
    return tuple(float(np.float32(v)) for v in values)


@pytest.mark.parametrize(
    "answer, stored",
    [
        ([1, 2.5, -3], (1.0, 2.5, -3.0)),
        ((0.1, 0.2), f32([0.1, 0.2])),
        (np.array([0.1, 0.2], dtype=np.float64), f32([0.1, 0.2])),
        (np.array([0.1, 0.2], dtype=np.float32), f32([0.1, 0.2])),
        (np.array([0.5, 65504], dtype=np.float16), (0.5, 65504.0)),
        (np.array([0.1, 0.2], dtype=np.longdouble), f32([0.1, 0.2])),
        (np.array([3, 4], dtype=np.int64), (3.0, 4.0)),
        ([np.float64(0.1), np.float32(0.25)], f32([0.1, 0.25])),
        (np.arange(6, dtype=np.float32)[::2], (0.0, 2.0, 4.0)),  # not contiguous
        ([], ()),
    ],
    ids=["list", "tuple", "float64", "float32", "float16", "longdouble", "int64", "numpy scalars", "strided",
         "empty"],
)
def test_every_float_vector_form_is_stored_as_float32(file_memory, db_path, answer, stored):
    file_memory.set_embedding_provider(Answering(lambda text: answer))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        episode = file_memory.store_episode(turn("hello"))
    assert stored_vectors(db_path) == {episode: stored}


@pytest.mark.parametrize(
    "provider, reason",
    [
        (Answering(lambda text: 1 / 0), r"ZeroDivisionError: division by zero"),
        (Answering(lambda text: "0.1 0.2"), r"its answer is no finite float vector: its answer is no sequence of "
                                            r"floats but str"),
        (Answering(lambda text: None), r"its answer is no sequence of floats but NoneType"),
        (Answering(lambda text: {1.0, 2.0}), r"its answer is no sequence of floats but set"),
        (Answering(lambda text: [1.0, float("nan")]), r"element 1 is nan"),
        (Answering(lambda text: [1e39]), r"element 0 is inf"),
        (Answering(lambda text: np.array([1.0, -np.inf])), r"element 1 is -inf"),
        (Answering(lambda text: [1.0, "2"]), r"element 1 is a str"),
        (Answering(lambda text: [1.0, object()]), r"element 1: TypeError: "),
        (Answering(lambda text: np.ones((2, 2))), r"its answer is a 2-dimensional array, not a vector"),
        (object(), r"AttributeError: 'object' object has no attribute 'embed'"),
    ],
    ids=["raises", "str", "None", "set", "nan", "beyond float", "array inf", "str element", "object element",
         "2-D array", "no embed"],
)
def test_a_failing_provider_is_warned_about_and_the_turn_stored_without_vector(file_memory, db_path, provider,
                                                                                reason):
    file_memory.set_embedding_provider(provider)
    with pytest.warns(RuntimeWarning, match=r"^embedding provider failed in embed\(\): .*" + reason) as caught:
        episode = file_memory.store_episode(turn("the cat purrs"))
    assert str(caught[0].message).endswith("; the episode is stored without a vector")
    assert caught[0].filename == __file__  # pointed at the caller's line
    assert [e.id for e in file_memory.episodes_by_session("s1")] == [episode]
    assert stored_vectors(db_path) == {}
    # The query goes on with its words.
    with pytest.warns(RuntimeWarning, match=r"; the query runs without a vector$"):
        found = file_memory.query(tarnu.PyQuery("purrs"))
    assert contents(found) == ["the cat purrs"]


def test_queries_use_embed_query_and_stores_embed(memory):
    model = Model()
    memory.set_embedding_provider(model)
    memory.store_episode(turn("I adopted a kitten"))
    memory.store_episode(turn("My automobile broke down"))
    memory.store_episode(turn("Lunch was pasta"))
    # No word is shared with the kitten turn: only its vector finds it.
    found = memory.query(tarnu.PyQuery("feline", max_results=1))
    assert contents(found) == ["I adopted a kitten"]
    assert model.calls == [("embed", "I adopted a kitten"), ("embed", "My automobile broke down"),
                           ("embed", "Lunch was pasta"), ("embed_query", "feline")]


@pytest.mark.parametrize("embed_query", ["missing", None])
def test_without_embed_query_queries_use_embed(memory, embed_query):
    model = Answering(concept_vector)
    if embed_query is None:
        model.embed_query = None
    memory.set_embedding_provider(model)
    memory.store_episode(turn("I adopted a kitten"))
    memory.store_episode(turn("It will rain"))
    assert contents(memory.query(tarnu.PyQuery("feline", max_results=1))) == ["I adopted a kitten"]


def test_without_a_provider_a_query_has_only_its_words(memory):
    memory.set_embedding_provider(Model())
    memory.store_episode(turn("I adopted a kitten"))
    memory.set_embedding_provider(None)
    assert memory.query(tarnu.PyQuery("feline")) == []
    assert memory.status().embedding_count == 1


def test_the_provider_is_replaced_and_set_only_outside_its_own_calls(memory):
    first, second = Model(), Model()
    memory.set_embedding_provider(first)
    memory.set_embedding_provider(second)
    memory.store_episode(turn("one"))
    assert first.calls == [] and second.calls == [("embed", "one")]

    refusals = []

    def embed(text):
        try:
            memory.set_embedding_provider(None)
        except RuntimeError as error:
            refusals.append(str(error))
        return [1.0]

    memory.set_embedding_provider(Answering(embed))
    memory.store_episode(turn("two"))
    assert refusals == ["Already borrowed"]
    assert memory.status().embedding_count == 2


def test_a_provider_holding_its_memory_is_collected_and_the_database_closed(db_path):
    gc.collect()
    gc.disable()
    try:
        memory = tarnu.Tarnu(db_path)
        provider = Model()
        provider.memory = memory
        memory.set_embedding_provider(provider)
        memory.store_episode(turn("the cat purrs"))
        provider_ref = weakref.ref(provider)
        del memory, provider
        assert provider_ref() is not None  # a cycle: reference counting alone keeps both
        gc.collect()
        assert provider_ref() is None
        assert not os.path.exists(db_path + "-wal")
    finally:
        gc.enable()
    assert tarnu.Tarnu(db_path).status().embedding_count == 1


# --- Stops: what the host wants raised -----------------------------------------------------


def test_a_warning_made_an_error_fails_the_operation_and_stores_nothing(memory):
    memory.set_embedding_provider(Answering(lambda text: 1 / 0))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=r"ZeroDivisionError"):
            memory.store_episode(turn("the cat purrs"))
        with pytest.raises(RuntimeWarning, match=r"embed\(\): ZeroDivisionError"):
            memory.store_episodes([turn("one"), turn("two")])
        with pytest.raises(RuntimeWarning, match=r"the query runs without a vector$"):
            memory.query(tarnu.PyQuery("cat"))
    assert memory.status().episode_count == 0


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_provider_is_raised_and_nothing_stored(memory, exception):
    def interrupted(text):
        raise exception("stop")

    memory.set_embedding_provider(Answering(interrupted))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exception, match="^stop$"):
            memory.store_episode(turn("the cat purrs"))
        with pytest.raises(exception, match="^stop$"):
            memory.store_episodes([turn("one"), turn("two")])
        with pytest.raises(exception, match="^stop$"):
            memory.query(tarnu.PyQuery("cat"))
    assert memory.status().episode_count == 0
    # The next call starts afresh.
    memory.set_embedding_provider(Model())
    memory.store_episode(turn("fine"))
    assert memory.status().embedding_count == 1


# --- store_episodes -------------------------------------------------------------------------


def test_store_episodes_stores_as_store_episode_does(memory):
    single = tarnu.Tarnu.in_memory()
    turns = [turn("first turn", "a", 10), turn("second turn", "a", 20), turn("other session", "b", 15)]
    ids = memory.store_episodes(turns)
    assert ids == [1, 2, 3]
    assert [single.store_episode(t) for t in turns] == ids

    def listing(m):
        return [(e.id, e.content, e.role, e.session_id, e.timestamp)
                for s in ("a", "b") for e in m.episodes_by_session(s)]

    assert listing(memory) == listing(single)
    assert memory.status().link_count == single.status().link_count == 0
    assert memory.store_episodes([]) == [] and memory.store_episodes(()) == []


def test_store_episodes_asks_embed_batch_once(file_memory, db_path):
    model = BatchModel()
    file_memory.set_embedding_provider(model)
    ids = file_memory.store_episodes((turn("I adopted a kitten"), turn("It will rain"), turn("My car")))
    assert model.calls == [("embed_batch", ["I adopted a kitten", "It will rain", "My car"])]
    assert stored_vectors(db_path) == {
        ids[0]: (1.0, 0.0, 0.0, f32([0.1])[0]), ids[1]: (0.0, 0.0, 1.0, f32([0.1])[0]),
        ids[2]: (0.0, 1.0, 0.0, f32([0.1])[0])}


def test_without_embed_batch_each_text_is_embedded(memory):
    model = Model()
    memory.set_embedding_provider(model)
    memory.store_episodes([turn("one"), turn("two")])
    assert model.calls == [("embed", "one"), ("embed", "two")]


@pytest.mark.parametrize(
    "answer, reason, vectors",
    [
        (lambda texts: [[1.0]] * (len(texts) - 1), r"its answer holds 2 vectors for 3 texts", 0),
        (lambda texts: np.ones(len(texts)), r"its answer is a 1-dimensional array, not one vector per text", 0),
        (lambda texts: 7, r"its answer is no sequence of vectors but int", 0),
        (lambda texts: [[1.0], "x", [float("nan")]],
         r"2 of its 3 answers are no finite float vectors \(the first, text 1: its answer is no sequence of floats "
         r"but str\); those episodes are stored without vectors", 1),
        (lambda texts: [[1.0], [2.0], [3.0, None]],
         r"1 of its 3 answers are no finite float vectors \(the first, text 2: element 1: TypeError: .*\); the "
         r"episode is stored without a vector", 2),
        (lambda texts: np.array([[1.0], [np.nan], [2.0]]), r".*\(the first, text 1: element 0 is nan\)", 2),
    ],
    ids=["short", "1-D array", "int", "two bad", "bad element", "nan row"],
)
def test_a_failing_batch_is_one_warning_and_the_turns_are_stored(memory, answer, reason, vectors):
    class Batch(Model):
        def embed_batch(self, texts):
            return answer(texts)

    memory.set_embedding_provider(Batch())
    with pytest.warns(RuntimeWarning, match=r"^embedding provider failed in embed_batch\(\): " + reason) as caught:
        ids = memory.store_episodes([turn("a"), turn("b"), turn("c")])
    assert len(caught) == 1
    assert len(ids) == 3
    assert memory.status().embedding_count == vectors


@pytest.mark.parametrize(
    "episodes, error, message",
    [
        ([turn("fine"), 7], TypeError,
         r"^argument 'episodes': episodes\[1\]: 'int' object cannot be converted to 'PyNewEpisode'$"),
        ([turn("fine"), tarnu.PyNewEpisode("x", "robot", "s", 1)], ValueError, r"^episodes\[1\]: invalid role: "),
        ([turn("fine"), turn("fine"), turn("   ")], RuntimeError,
         r"^invalid input: episodes\[2\]: episode content must not be empty$"),
        ([turn("x" * 102401)], RuntimeError, r"^invalid input: episodes\[0\]: episode content exceeds 100KB limit "
                                           r"\(102401 bytes\)$"),
        (turn("fine"), TypeError, r"^argument 'episodes': 'PyNewEpisode' object cannot be converted to 'PyList'$"),
        (iter([turn("fine")]), TypeError, r"cannot be converted to 'PyList'$"),
    ],
    ids=["not an episode", "bad role", "empty content", "too long", "not a list", "iterator"],
)
def test_store_episodes_is_all_or_nothing(memory, episodes, error, message):
    model = BatchModel()
    memory.set_embedding_provider(model)
    with pytest.raises(error, match=message):
        memory.store_episodes(episodes)
    assert memory.status().episode_count == 0
    assert model.calls == []


def test_a_failing_write_stores_none_of_the_list(db_path):
    memory = tarnu.Tarnu(db_path)
    memory.store_episode(turn("kept"))
    with sqlite3.connect(db_path) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON episodes WHEN NEW.content = 'third' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    memory = tarnu.Tarnu(db_path)
    with pytest.raises(RuntimeError, match="refused"):
        memory.store_episodes([turn("first"), turn("second"), turn("third")])
    assert [e.content for e in memory.episodes_by_session("s1")] == ["kept"]


# --- Retrieval with vectors -----------------------------------------------------------------


def test_hybrid_query_finds_by_words_and_by_meaning(memory):
    memory.set_embedding_provider(BatchModel())
    memory.store_episodes([
        turn("I adopted a kitten last week"),
        turn("The storm flooded the garden"),
        turn("My vehicle needs new tyres"),
        turn("We talked about books"),
    ])
    by_meaning = memory.query(tarnu.PyQuery("Do they have a feline?", max_results=1))
    assert contents(by_meaning) == ["I adopted a kitten last week"]
    by_words = memory.query(tarnu.PyQuery("books", max_results=1))
    assert contents(by_words) == ["We talked about books"]


# --- The vector search's in-memory copy -----------------------------------------------------


def test_queries_answer_the_same_with_and_without_the_in_memory_copy():
    rng = np.random.default_rng(7)
    texts = [f"turn {i} about {['cats', 'cars', 'rain'][i % 3]}" for i in range(300)]
    vectors = rng.normal(size=(300, 16)).astype(np.float32)
    vectors[10] = vectors[20]  # a tie
    vectors[30] = 0.0  # never similar

    class Table:
        def embed(self, text):
            return vectors[texts.index(text)]

        def embed_query(self, text):
            return rng_query[text]

    queries = [f"question {q}" for q in range(40)]
    rng_query = {q: rng.normal(size=16).astype(np.float32) for q in queries}
    rng_query["question 0"] = vectors[10]
    memories = [tarnu.Tarnu.in_memory() for _ in range(2)]
    memories[1].set_vector_cache_budget(0)
    answers = []
    for memory in memories:
        memory.set_embedding_provider(Table())
        memory.store_episodes([turn(t, f"s{i % 7}", 1_000 + i) for i, t in enumerate(texts)])
        # Deleting and storing between queries keeps the copy following the table.
        answers.append([[(r.node_type, r.node_id, r.score) for r in memory.query(tarnu.PyQuery(q, max_results=8))]
                        for q in queries[:20]])
        before = memory.status().embedding_count
        memory.purge_by_weakness(0.99)  # the turns the queries suppressed
        assert 0 < memory.status().embedding_count < before
        memory.store_episode(turn("turn 5 about rain"))
        answers[-1] += [[(r.node_type, r.node_id, r.score) for r in memory.query(tarnu.PyQuery(q, max_results=8))]
                        for q in queries[20:]]
    assert answers[0] == answers[1]
    assert all(answers[0])


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
                                          ("1", TypeError)])
def test_the_budget_is_a_byte_count(memory, value, error):
    with pytest.raises(error):
        memory.set_vector_cache_budget(value)
    memory.set_vector_cache_budget(2**64 - 1)
