"""One vector space per memory: the embedding provider embeds the knowledge
that consolidation distils, its name is recorded beside its vectors, and
reembed moves a memory to a new model."""

import sqlite3
import struct
import warnings
import zlib
from types import SimpleNamespace

import pytest

import tarnu

# Words that mean the same thing share one token, so texts say the same in
# other words and still meet.
SYNONYMS = {"kitten": "cat", "feline": "cat", "cats": "cat", "automobile": "car", "vehicle": "car"}


def words_vector(text, dimension):
    """A bag of words hashed onto `dimension` axes."""
    vector = [0.0] * dimension
    for word in text.lower().replace("?", " ").replace(".", " ").split():
        vector[zlib.crc32(SYNONYMS.get(word, word).encode()) % dimension] += 1.0
    return vector


class Words:
    """A tiny deterministic model: `embed` and `embed_batch`, recording calls.
    Texts holding "fail" get no vector."""

    def __init__(self, name="words-16", dimension=16):
        self.name = name
        self.dimension = dimension
        self.calls = []

    def vector(self, text):
        return None if "fail" in text else words_vector(text, self.dimension)

    def embed(self, text):
        self.calls.append(("embed", text))
        return self.vector(text)

    def embed_batch(self, texts):
        self.calls.append(("embed_batch", list(texts)))
        return [self.vector(text) for text in texts]


class Distiller:
    """A consolidation provider that gives one item per text of `items`,
    citing the whole batch, each with a 256-dimensional vector of its own."""

    def __init__(self, items):
        self.items = items

    def extract_knowledge(self, episodes):
        ids = [e.id for e in episodes]
        return [SimpleNamespace(content=text, node_type="fact", confidence=0.9, source_episodes=ids,
                                embedding=[0.5] * 256) for text in self.items]


def turns(memory, count, start=0):
    memory.store_episodes([tarnu.PyNewEpisode(f"turn {start + i}", "user", "s", 1_000 + start + i)
                           for i in range(count)])


def vectors(db_path, kind=None):
    """{(kind, id): (dimension, model)} of the stored vectors."""
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT node_type, node_id, length(embedding) / 4, model FROM embeddings").fetchall()
    return {(k, i): (d, m) for k, i, d, m in rows if kind in (None, k)}


def centroids(db_path):
    """{category id: centroid as a tuple of floats}."""
    with sqlite3.connect(db_path) as db:
        rows = db.execute("SELECT id, centroid_embedding FROM categories").fetchall()
    return {i: struct.unpack(f"<{len(b) // 4}f", b) if b is not None else None for i, b in rows}


@pytest.fixture
def file_memory(db_path):
    return tarnu.Tarnu(db_path)


# --- Knowledge in the memory's space ------------------------------------------------------------


def test_a_query_finds_knowledge_by_meaning(memory):
    memory.set_embedding_provider(Words())
    memory.set_consolidation_provider(Distiller(["The user adopted a kitten", "The user bought a house"]))
    turns(memory, 3)
    assert memory.consolidate().nodes_created == 2
    # No word of the question is in the knowledge: only its vector meets it.
    found = memory.query(tarnu.PyQuery("feline", max_results=3))
    assert [(hit.node_type, hit.content) for hit in found][:1] == [("semantic", "The user adopted a kitten")]


@pytest.mark.parametrize("installed, stored", [(True, (16, "words-16")), (False, (256, ""))],
                         ids=["embedding provider", "none"])
def test_the_consolidation_providers_vector_is_kept_only_without_an_embedding_provider(file_memory, db_path,
                                                                                        installed, stored):
    turns(file_memory, 3)  # no provider yet: the turns have no vectors
    if installed:
        file_memory.set_embedding_provider(Words())
    file_memory.set_consolidation_provider(Distiller(["The user adopted a kitten"]))
    file_memory.consolidate()
    assert list(vectors(db_path, "semantic").values()) == [stored]


def test_embed_batch_is_called_once_per_consolidation_batch(memory):
    model = Words()
    memory.set_consolidation_provider(Distiller(["likes tea", "fails to embed", "lives in Lisbon"]))
    turns(memory, 13)
    memory.set_embedding_provider(model)
    with pytest.warns(RuntimeWarning, match=r"embed_batch\(\): 1 of its 3 answers .*; the knowledge item is "
                                             r"stored without a vector$"):
        memory.consolidate()
        memory.consolidate()
    assert model.calls == [("embed_batch", ["likes tea", "fails to embed", "lives in Lisbon"])] * 2
    assert memory.status().embedding_count == 4


def test_an_interrupt_while_embedding_knowledge_is_raised_and_nothing_written(memory):
    class Interrupted(Words):
        def embed_batch(self, texts):
            raise KeyboardInterrupt("stop")

    turns(memory, 3)
    memory.set_embedding_provider(Interrupted())
    memory.set_consolidation_provider(Distiller(["likes tea"]))
    with pytest.raises(KeyboardInterrupt, match="^stop$"):
        memory.dream()
    assert memory.status().semantic_node_count == 0
    assert len(memory.unconsolidated_episodes()) == 3


# --- The model's name ---------------------------------------------------------------------------


def test_the_models_name_is_recorded_beside_the_vectors_it_makes(file_memory, db_path):
    file_memory.set_embedding_provider(Words("minilm"))
    file_memory.store_episode(tarnu.PyNewEpisode("one", "user", "s", 1))
    file_memory.store_episodes([tarnu.PyNewEpisode("two", "user", "s", 2)])
    file_memory.set_embedding_provider(None)
    file_memory.store_episode(tarnu.PyNewEpisode("three", "user", "s", 3))
    file_memory.set_consolidation_provider(Distiller(["likes tea"]))
    file_memory.consolidate()  # the consolidation provider's own vector
    assert sorted(vectors(db_path).items()) == [
        (("episode", 1), (16, "minilm")), (("episode", 2), (16, "minilm")), (("semantic", 1), (256, ""))]


class RaisingName:
    def __init__(self, error):
        self.error = error

    @property
    def name(self):
        raise self.error

    def embed(self, text):
        return [1.0]


@pytest.mark.parametrize(
    "provider, model",
    [
        (SimpleNamespace(embed=lambda t: [1.0]), ""),
        (SimpleNamespace(embed=lambda t: [1.0], name=None), ""),
        (SimpleNamespace(embed=lambda t: [1.0], name="e5-small"), "e5-small"),
        (SimpleNamespace(embed=lambda t: [1.0], name="naïve-模型"), "naïve-模型"),
        (RaisingName(AttributeError("no name")), ""),
    ],
    ids=["missing", "None", "str", "non-ASCII", "property raising AttributeError"],
)
def test_a_provider_without_a_name_records_an_empty_one(file_memory, db_path, provider, model):
    file_memory.set_embedding_provider(provider)
    file_memory.store_episode(tarnu.PyNewEpisode("one", "user", "s", 1))
    assert vectors(db_path) == {("episode", 1): (1, model)}


@pytest.mark.parametrize(
    "provider, error, message",
    [
        (SimpleNamespace(embed=print, name=3), TypeError, r"^the embedding provider's name must be a str .*not int$"),
        (SimpleNamespace(embed=print, name=b"e5"), TypeError, r"not bytes$"),
        (SimpleNamespace(embed=print, name="\ud800"), UnicodeEncodeError, r"surrogate"),
        (RaisingName(ValueError("broken")), ValueError, r"^broken$"),
    ],
    ids=["int", "bytes", "lone surrogate", "property raising"],
)
def test_a_name_that_is_not_a_str_refuses_the_provider(memory, provider, error, message):
    memory.set_embedding_provider(Words())
    with pytest.raises(error, match=message):
        memory.set_embedding_provider(provider)
    # The provider installed before stays.
    memory.store_episode(tarnu.PyNewEpisode("one", "user", "s", 1))
    assert memory.status().embedding_count == 1


# --- Re-embedding -------------------------------------------------------------------------------


@pytest.fixture
def old_memory(file_memory):
    """13 turns and 4 knowledge nodes, three of them in one category, all
    embedded by the 8-dimensional model "old"."""
    file_memory.set_embedding_provider(Words("old", 8))
    file_memory.set_consolidation_provider(Distiller(["user likes green tea", "user likes black tea",
                                                      "user likes jasmine tea", "user owns a car"]))
    turns(file_memory, 13)
    file_memory.dream()  # the tea category emerges
    file_memory.dream()  # the second batch's knowledge merges into the first's
    assert file_memory.status().semantic_node_count == 4 and len(file_memory.categories()) == 1
    return file_memory


def expected_centroids(db_path, model):
    with sqlite3.connect(db_path) as db:
        members = db.execute("SELECT category_id, content FROM semantic_nodes WHERE category_id IS NOT NULL "
                             "ORDER BY category_id").fetchall()
    by_category = {}
    for category, content in members:
        by_category.setdefault(category, []).append(model.vector(content))
    return {c: tuple(sum(v[i] for v in vs) / len(vs) for i in range(model.dimension)) for c, vs in by_category.items()}


def test_reembed_moves_every_node_and_centroid_to_the_new_model(old_memory, db_path):
    new = Words("new", 16)
    old_memory.set_embedding_provider(new)
    seen = []
    report = old_memory.reembed(batch_size=5, progress=lambda done, total: seen.append((done, total)))
    assert report == {"embedded": 17, "failed": 0, "centroids": 1}
    assert seen == [(5, 17), (10, 17), (15, 17), (17, 17)]
    assert set(vectors(db_path).values()) == {(16, "new")}
    assert len(vectors(db_path)) == 17
    assert [call for call, _ in new.calls] == ["embed_batch"] * 4
    expected = expected_centroids(db_path, new)
    assert centroids(db_path).keys() == expected.keys()
    for category, centroid in centroids(db_path).items():
        assert centroid == pytest.approx(expected[category])


def test_an_interrupted_reembed_keeps_its_batches_and_a_rerun_completes(old_memory, db_path):
    old_memory.set_embedding_provider(Words("new", 16))

    class Enough(Exception):
        pass

    def progress(done, total):
        if done * 2 >= total:
            raise Enough(f"{done} of {total}")

    with pytest.raises(Enough, match="^12 of 17$"):
        old_memory.reembed(4, progress)
    assert sorted(vectors(db_path).values()).count((16, "new")) == 12
    assert all(len(c) == 8 for c in centroids(db_path).values())  # not recomputed yet

    assert old_memory.reembed() == {"embedded": 17, "failed": 0, "centroids": 1}
    assert set(vectors(db_path).values()) == {(16, "new")}
    assert all(len(c) == 16 for c in centroids(db_path).values())


def test_a_node_the_new_model_fails_on_loses_its_old_vector(old_memory, db_path):
    class Picky(Words):
        def vector(self, text):
            return None if "car" in text else super().vector(text)

    old_memory.set_embedding_provider(Picky("new", 16))
    with pytest.warns(RuntimeWarning, match=r"; the node is left without a vector$"):
        report = old_memory.reembed()
    assert report == {"embedded": 16, "failed": 1, "centroids": 1}
    assert len(vectors(db_path)) == 16 and set(vectors(db_path).values()) == {(16, "new")}


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((), RuntimeError, r"^invalid input: reembed needs an embedding provider"),
        ((0,), RuntimeError, r"^invalid input: reembed needs an embedding provider"),
        ((10, 5), TypeError, r"^argument 'progress': 'int' object is not callable$"),
        ((-1,), OverflowError, r"out of range"),
    ],
    ids=["no provider", "no provider, batch 0", "progress not callable", "negative batch"],
)
def test_reembed_refuses_what_it_cannot_do(memory, args, error, message):
    turns(memory, 2)
    with pytest.raises(error, match=message):
        memory.reembed(*args)


def test_reembed_batch_size_must_be_positive(memory):
    memory.set_embedding_provider(Words())
    with pytest.raises(RuntimeError, match=r"^invalid input: batch_size must be greater than 0$"):
        memory.reembed(0)
    assert memory.reembed() == {"embedded": 0, "failed": 0, "centroids": 0}


def test_an_interrupt_in_the_provider_stops_reembed(old_memory, db_path):
    class Interrupted(Words):
        def embed_batch(self, texts):
            if any("tea" in t for t in texts):
                raise KeyboardInterrupt("stop")
            return super().embed_batch(texts)

    old_memory.set_embedding_provider(Interrupted("new", 16))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyboardInterrupt, match="^stop$"):
            old_memory.reembed(3)
    assert sorted(vectors(db_path).values()).count((16, "new")) == 12  # the turns' four batches
