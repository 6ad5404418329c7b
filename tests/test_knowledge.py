"""Listing what the memory distilled: the knowledge filter, the turns a piece
of knowledge came from, and the impressions left by interactions."""

import sqlite3
from types import SimpleNamespace

import pytest

import tarnu


def ids(items):
    return [item.id for item in items]


# --- knowledge(filter) -----------------------------------------------------------------------

# name: (node_type, confidence, category label or None); the table's rows are
# written directly, as another program or an older build could have.
NODES = {
    "fact 0.9": ("fact", 0.9, "pets"),
    "relation 0.9": ("relationship", 0.9, "pets"),
    "fact 0.6": ("fact", 0.6, None),
    "event 0.6": ("event", 0.6, "home"),
    "fact 0.3": ("fact", 0.3, "pets"),
    "concept 0.3": ("concept", 0.3, None),
}


@pytest.fixture(scope="module")
def knowledge(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("knowledge") / "memory.db")
    tarnu.Tarnu(path)
    with sqlite3.connect(path) as sql:
        node_ids = {}
        for name, (node_type, confidence, _) in NODES.items():
            node_ids[name] = sql.execute(
                "INSERT INTO semantic_nodes (content, node_type, confidence, created_at, last_corroborated) "
                "VALUES (?, ?, ?, 1, 1)", (name, node_type, confidence)).lastrowid
        # Never listed: a replaced node, and a type this build does not know.
        for name, node_type in [("replaced", "fact"), ("opinion", "opinion")]:
            sql.execute("INSERT INTO semantic_nodes (content, node_type, confidence, created_at, last_corroborated, "
                        "superseded_by) VALUES (?, ?, 1.0, 1, 1, ?)",
                        (name, node_type, node_ids["fact 0.9"] if name == "replaced" else None))
        for label in ("pets", "home"):
            members = [node_ids[n] for n, (_, _, of) in NODES.items() if of == label]
            category = sql.execute("INSERT INTO categories (label, prototype_node_id, member_count, created_at, "
                                   "last_updated) VALUES (?, ?, ?, 1, 1)", (label, members[0], len(members))).lastrowid
            sql.executemany("UPDATE semantic_nodes SET category_id = ? WHERE id = ?", [(category, m) for m in members])
            sql.execute("UPDATE semantic_nodes SET category_id = ? WHERE content IN ('replaced', 'opinion')",
                        (category,))
    return tarnu.Tarnu(path)


# Every criterion applies together, the category before the limit; highest
# confidence first, equal confidences in the type order fact, relationship,
# event, concept.
FILTERS = [
    ("no filter", None, ["fact 0.9", "relation 0.9", "fact 0.6", "event 0.6", "fact 0.3", "concept 0.3"]),
    ("type", dict(node_type="fact"), ["fact 0.9", "fact 0.6", "fact 0.3"]),
    ("type and confidence", dict(node_type="fact", min_confidence=0.5), ["fact 0.9", "fact 0.6"]),
    ("type and category", dict(node_type="fact", category="pets"), ["fact 0.9", "fact 0.3"]),
    ("all four", dict(node_type="fact", min_confidence=0.5, category="pets", limit=5), ["fact 0.9"]),
    ("confidence is inclusive", dict(min_confidence=0.6), ["fact 0.9", "relation 0.9", "fact 0.6", "event 0.6"]),
    ("category before the limit", dict(category="home", limit=1), ["event 0.6"]),
    ("category and confidence", dict(category="pets", min_confidence=0.5), ["fact 0.9", "relation 0.9"]),
    ("limit across types", dict(limit=3), ["fact 0.9", "relation 0.9", "fact 0.6"]),
    ("limit 0", dict(limit=0), []),
    ("huge limit", dict(limit=2**64 - 1), ["fact 0.9", "relation 0.9", "fact 0.6", "event 0.6", "fact 0.3",
                                          "concept 0.3"]),
    ("NaN confidence", dict(min_confidence=float("nan")), []),
    ("label is exact", dict(category="Pets"), []),
    ("type without nodes", dict(node_type="concept", category="pets"), []),
]


@pytest.mark.parametrize("given, expected", [f[1:] for f in FILTERS], ids=[f[0] for f in FILTERS])
def test_knowledge_filter(knowledge, given, expected):
    found = knowledge.knowledge(None if given is None else tarnu.PyKnowledgeFilter(**given))
    assert [node.content for node in found] == expected


def test_without_a_limit_each_type_lists_its_hundred_most_confident(db_path):
    memory = tarnu.Tarnu(db_path)
    with sqlite3.connect(db_path) as sql:
        sql.executemany("INSERT INTO semantic_nodes (content, node_type, confidence, created_at, last_corroborated) "
                        "VALUES (?, ?, ?, 1, 1)",
                        [(f"{t} {i}", t, i / 1000) for t in ("fact", "event") for i in range(150)])
    listed = memory.knowledge()
    assert len(listed) == 200
    assert {n.content for n in listed} == {f"{t} {i}" for t in ("fact", "event") for i in range(50, 150)}
    assert len(memory.knowledge(tarnu.PyKnowledgeFilter(node_type="event"))) == 100
    assert len(memory.knowledge(tarnu.PyKnowledgeFilter(limit=250))) == 250


# --- knowledge_sources(node_id) ----------------------------------------------------------------


class Distiller:
    """Two items with one vector, so that transformation merges the second
    into the first: the first cites the two oldest turns of the batch, the
    second the two after them, newest first."""

    def extract_knowledge(self, batch):
        turns = [e.id for e in batch]
        return [SimpleNamespace(content="walks the dog daily", source_episodes=turns[:2], embedding=[1.0, 0.0]),
                SimpleNamespace(content="the dog is walked every day", source_episodes=[turns[3], turns[2]],
                                embedding=[1.0, 0.0])]


def test_knowledge_sources_follow_a_merged_duplicate(memory):
    turns = [memory.store_episode(tarnu.PyNewEpisode(f"turn {i}", "user", "s1", 1_000 + i)) for i in range(4)]
    memory.set_consolidation_provider(Distiller())
    memory.consolidate()
    keeper, duplicate = sorted(ids(memory.knowledge()))
    assert ids(memory.knowledge_sources(keeper)) == turns[:2]
    assert ids(memory.knowledge_sources(duplicate)) == [turns[3], turns[2]]

    assert memory.transform().duplicates_merged == 1
    # The keeper's own turns in its order, then those the merge brought, oldest first.
    sources = memory.knowledge_sources(keeper)
    assert ids(sources) == turns
    assert [type(s) for s in sources] == [tarnu.PyEpisode] * 4 and sources[0].content == "turn 0"
    assert memory.knowledge_sources(duplicate) == []
    # Turns that are gone are left out.
    memory.purge_by_age(1_001)
    assert ids(memory.knowledge_sources(keeper)) == turns[1:]


@pytest.mark.parametrize("node_id", [0, -1, 2**63 - 1])
def test_an_unknown_node_has_no_sources(memory, node_id):
    assert memory.knowledge_sources(node_id) == []


# --- impressions(domain, limit) ----------------------------------------------------------------


class Observer:
    def extract_knowledge(self, batch):
        return []

    def extract_impressions(self, interaction):
        domain, observation = interaction.text.split(": ")
        return [SimpleNamespace(domain=domain, observation=observation, valence=-0.5)]


def test_impressions_are_listed_newest_first(memory):
    memory.set_consolidation_provider(Observer())
    for text in ["food: spicy", "music: jazz", "food: no dairy"]:
        memory.dream(tarnu.PyInteraction(text, "user", "s1", 1))
    listed = memory.impressions()
    assert [(i.domain, i.observation, i.valence) for i in listed] == [
        ("food", "no dairy", -0.5), ("music", "jazz", -0.5), ("food", "spicy", -0.5)]
    assert [i.observation for i in memory.impressions("food")] == ["no dairy", "spicy"]
    assert [i.observation for i in memory.impressions(limit=1)] == ["no dairy"]
    assert [i.observation for i in memory.impressions(domain="food", limit=1)] == ["no dairy"]
    assert memory.impressions("Food") == [] and memory.impressions(limit=0) == []


@pytest.mark.parametrize("args, error", [((5,), TypeError), ((None, -1), OverflowError), ((None, 2**32), OverflowError)])
def test_impressions_refuse_wrong_arguments(memory, args, error):
    with pytest.raises(error):
        memory.impressions(*args)
