"""Facts that change: consolidation asks the provider which new knowledge
contradicts what the memory knows, the newer knowledge supersedes the older,
queries and listings leave superseded knowledge out, and its history stays
readable."""

import re
import sqlite3
from types import SimpleNamespace

import pytest

import tarnu

DAY = 86_400
T0 = 1_767_000_000

HOME = re.compile(r"\blive in (\w+)", re.I)


def home(text):
    found = HOME.search(text)
    return found.group(1).lower() if found else None


class FactProvider:
    """Each turn is one fact of its own; two facts contradict when both say
    where the user lives and name different places."""

    def __init__(self):
        self.asked = []

    def extract_knowledge(self, episodes):
        return [SimpleNamespace(content=e.content, node_type="fact", confidence=0.9, source_episodes=[e.id])
                for e in episodes]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, new, old):
        self.asked.append((new.content, old.content))
        return home(new.content) is not None and home(old.content) not in (None, home(new.content))


class BatchProvider(FactProvider):
    """The same answers, all pairs of a batch in one call."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def detect_contradictions(self, pairs):
        self.calls += 1
        return [FactProvider.detect_contradiction(self, new, old) for new, old in pairs]


class NeverProvider(FactProvider):
    def detect_contradiction(self, new, old):
        self.asked.append((new.content, old.content))
        return False


class RaisingProvider(FactProvider):
    def detect_contradiction(self, new, old):
        raise ValueError("the model is down")


class LegacyProvider:
    """A provider written before contradictions were asked about."""

    extract_knowledge = FactProvider.extract_knowledge

    def extract_impressions(self, interaction):
        return []


def store(memory, texts, session="s1", start=T0):
    return [memory.store_episode(tarnu.PyNewEpisode(text, "user", session, start + i * 60))
            for i, text in enumerate(texts)]


def dream_all(memory, provider):
    memory.set_consolidation_provider(provider)
    memory.consolidate(max_batches=None)


def move_home_twice(memory):
    """Leeds, then Lisbon, then Porto: one session a day, each dreamt before
    the next, so each new home supersedes the one before."""
    for day, place in enumerate(["Leeds", "Lisbon", "Porto"]):
        store(memory, [f"I live in {place}.", f"Filler {day} one.", f"Filler {day} two."], session=f"s{day}",
              start=T0 + day * DAY)
        dream_all(memory, FactProvider())


def node_of(memory, content):
    """The node whose content is `content`, live or not."""
    for scored in memory.query(tarnu.PyQuery(content, 50, include_superseded=True, learn=False)):
        if scored.node_type == "semantic" and scored.content == content:
            return scored
    raise AssertionError(f"no knowledge {content!r}")


def live_contents(memory):
    return sorted(n.content for n in memory.knowledge())


def conflicts(path):
    with sqlite3.connect(path) as sql:
        return sql.execute("SELECT node_a_id, node_b_id, status, resolution, winner_id, detected_at = resolved_at "
                           "FROM conflicts ORDER BY id").fetchall()


SIX_TURNS = [
    "I grew up in Leeds and studied there.",
    "My sister still visits me every summer.",
    "I moved to Lisbon last year, I live in Lisbon now.",
    "The tram up the hill is my favourite ride.",
    "Work has been busy with the new project.",
    "Actually we moved again, now I live in Porto.",
]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


# --- The six-turn example ---------------------------------------------------------------------

@pytest.mark.parametrize("provider_class", [FactProvider, BatchProvider])
def test_where_do_i_live_now_answers_with_the_current_fact(path, provider_class):
    memory = tarnu.Tarnu(path)
    store(memory, SIX_TURNS)
    provider = provider_class()
    dream_all(memory, provider)

    lisbon = node_of(memory, SIX_TURNS[2])
    porto = node_of(memory, SIX_TURNS[5])
    assert lisbon.superseded_by == porto.node_id and porto.superseded_by is None

    answers = memory.query(tarnu.PyQuery("where do I live now?", 10, learn=False))
    assert answers[0].content == SIX_TURNS[5]
    assert all(a.superseded_by is None for a in answers)
    assert (answers[0].node_type, answers[0].node_id) in {("semantic", porto.node_id),
                                                          ("episode", memory.knowledge_sources(porto.node_id)[0].id)}
    assert lisbon.node_id not in [a.node_id for a in answers if a.node_type == "semantic"]
    # The turn itself is the record: never hidden.
    assert any(a.node_type == "episode" and a.content == SIX_TURNS[2]
               for a in memory.query(tarnu.PyQuery("Lisbon", 10, learn=False)))

    marked = memory.query(tarnu.PyQuery("where do I live now?", 10, include_superseded=True, learn=False))
    assert [a.superseded_by for a in marked if a.node_id == lisbon.node_id and a.node_type == "semantic"] \
        == [porto.node_id]

    history = memory.knowledge_history(porto.node_id)
    assert [n.content for n in history] == [SIX_TURNS[2], SIX_TURNS[5]]
    assert (history[0].superseded_by, history[-1].superseded_by, history[-1].superseded_at) \
        == (porto.node_id, None, None)
    assert history[0].superseded_at is not None
    assert [e.content for e in memory.knowledge_sources(lisbon.node_id)] == [SIX_TURNS[2]]
    assert SIX_TURNS[2] not in live_contents(memory) and SIX_TURNS[5] in live_contents(memory)
    assert memory.status().semantic_node_count == len(SIX_TURNS) - 1

    (conflict,) = conflicts(path)
    assert conflict == (lisbon.node_id, porto.node_id, "resolved", "superseded", porto.node_id, 1)
    assert ("semantic", lisbon.node_id) in [(kind, id) for kind, id, _ in memory.neighbors("semantic", porto.node_id, 1)]
    if provider_class is BatchProvider:
        assert provider.calls == 1  # one call for the batch's pairs


# --- Cases ------------------------------------------------------------------------------------

def supersessions(memory, contents):
    """content -> content of what superseded it, for every node in `contents`."""
    nodes = {c: node_of(memory, c) for c in contents}
    by_id = {n.node_id: c for c, n in nodes.items()}
    return {c: by_id.get(n.superseded_by) for c, n in nodes.items() if n.superseded_by is not None}


def test_contradiction_across_batches(path):
    memory = tarnu.Tarnu(path)
    store(memory, ["I live in Leeds.", "Tea is good.", "Rain again."])
    dream_all(memory, FactProvider())
    store(memory, ["Big news: I live in York.", "Cats are fine.", "Sun today."], start=T0 + DAY)
    dream_all(memory, FactProvider())
    assert supersessions(memory, ["I live in Leeds.", "Big news: I live in York."]) \
        == {"I live in Leeds.": "Big news: I live in York."}


def test_two_contradicting_items_in_one_batch(path):
    memory = tarnu.Tarnu(path)
    store(memory, ["I live in Leeds.", "Tea is good.", "Then I live in York.", "And now I live in Bath."])
    dream_all(memory, FactProvider())
    # Each newer fact supersedes the one before: one chain, the newest live.
    assert supersessions(memory, ["I live in Leeds.", "Then I live in York.", "And now I live in Bath."]) \
        == {"I live in Leeds.": "Then I live in York.", "Then I live in York.": "And now I live in Bath."}
    bath = node_of(memory, "And now I live in Bath.")
    assert [n.content for n in memory.knowledge_history(bath.node_id)] \
        == ["I live in Leeds.", "Then I live in York.", "And now I live in Bath."]


def test_chain_of_three_across_batches(path):
    memory = tarnu.Tarnu(path)
    move_home_twice(memory)
    porto = node_of(memory, "I live in Porto.")
    history = memory.knowledge_history(porto.node_id)
    assert [n.content for n in history] == ["I live in Leeds.", "I live in Lisbon.", "I live in Porto."]
    assert [n.superseded_by for n in history] == [history[1].id, history[2].id, None]
    # Every node of the chain keeps its sources; the history of the middle
    # node ends at it.
    assert all(memory.knowledge_sources(n.id) for n in history)
    assert [n.content for n in memory.knowledge_history(history[1].id)] == ["I live in Leeds.", "I live in Lisbon."]
    assert memory.knowledge_history(10**9) == []


def test_late_import_of_older_turns_is_born_superseded(path):
    memory = tarnu.Tarnu(path)
    store(memory, ["I live in Porto.", "Tea is good.", "Rain again."], start=T0 + 30 * DAY)
    dream_all(memory, FactProvider())
    # Turns from a year earlier, stored (and consolidated) only now.
    store(memory, ["I live in Lisbon.", "Cats are fine.", "Sun today."], session="old", start=T0 - 365 * DAY)
    dream_all(memory, FactProvider())
    assert supersessions(memory, ["I live in Porto.", "I live in Lisbon."]) == {"I live in Lisbon.": "I live in Porto."}
    porto = node_of(memory, "I live in Porto.")
    lisbon = node_of(memory, "I live in Lisbon.")
    # node_a is the knowledge stored first, node_b the one that came later;
    # the winner is the one drawn from later turns.
    assert conflicts(path) == [(porto.node_id, lisbon.node_id, "resolved", "superseded", porto.node_id, 1)]


@pytest.mark.parametrize("provider", [NeverProvider(), LegacyProvider(), None], ids=["never", "legacy", "stand-in"])
def test_providers_that_see_no_contradiction_change_nothing(path, provider):
    memory = tarnu.Tarnu(path)
    store(memory, SIX_TURNS)
    if provider is not None:
        memory.set_consolidation_provider(provider)
    memory.consolidate(max_batches=None)
    assert conflicts(path) == []
    with sqlite3.connect(path) as sql:
        assert sql.execute("SELECT count(*) FROM semantic_nodes WHERE superseded_by IS NOT NULL").fetchone() == (0,)
    if isinstance(provider, NeverProvider):
        assert provider.asked  # it was asked, and said no


def test_a_provider_that_fails_in_detection_writes_nothing(path):
    memory = tarnu.Tarnu(path)
    store(memory, SIX_TURNS)
    memory.set_consolidation_provider(RaisingProvider())
    with pytest.raises(RuntimeError, match="provider error: ValueError: the model is down"):
        memory.consolidate(max_batches=None)
    assert memory.status().semantic_node_count == 0
    assert len(memory.unconsolidated_episodes()) == len(SIX_TURNS)
    assert conflicts(path) == []


@pytest.mark.parametrize("answer, error", [
    (lambda pairs: [True], r"detect_contradictions returned 1 answers for 6 pairs"),
    (lambda pairs: "yes", "PyList"),
    (lambda pairs: [1] * len(pairs), "PyBool"),
], ids=["too few", "not a list", "not booleans"])
def test_a_batch_answer_that_cannot_be_read_is_a_provider_error(path, answer, error):
    class Wrong(FactProvider):
        def detect_contradictions(self, pairs):
            return answer(pairs)

    memory = tarnu.Tarnu(path)
    # Every later item of the batch is a candidate of every earlier one.
    store(memory, ["I live in Leeds.", "I live in York.", "I live in Bath.", "I live in Hull."])
    memory.set_consolidation_provider(Wrong())
    with pytest.raises(RuntimeError, match=error):
        memory.consolidate(max_batches=None)
    assert memory.status().semantic_node_count == 0


def test_vectors_find_the_candidates_when_the_memory_has_them(path):
    # Places get one axis each, living another: the two homes are close in
    # the vectors and far from the rest, whatever their words.
    def vector(text):
        return [1.0 if home(text) else 0.0, 0.3 if "leeds" in text.lower() else 0.0,
                0.3 if "york" in text.lower() else 0.0, 0.0 if home(text) else 1.0]

    embedder = SimpleNamespace(embed=vector, name="toy")
    memory = tarnu.Tarnu(path)
    memory.set_embedding_provider(embedder)
    store(memory, ["I live in Leeds.", "Tea is good.", "Rain again."])
    dream_all(memory, FactProvider())
    provider = FactProvider()
    store(memory, ["Big news: I live in York.", "Cats are fine.", "Sun today."], start=T0 + DAY)
    dream_all(memory, provider)
    assert ("Big news: I live in York.", "I live in Leeds.") in provider.asked
    # Nothing below the similarity floor was asked about.
    assert ("Cats are fine.", "I live in Leeds.") not in provider.asked
    assert supersessions(memory, ["I live in Leeds.", "Big news: I live in York."]) \
        == {"I live in Leeds.": "Big news: I live in York."}


def test_export_and_import_carry_the_history(path, tmp_path):
    memory = tarnu.Tarnu(path)
    move_home_twice(memory)
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    memory.export(str(first))
    copy = tarnu.Tarnu(str(tmp_path / "copy.db"))
    copy.import_file(str(first))
    copy.export(str(second))
    assert first.read_bytes() == second.read_bytes()
    porto = node_of(copy, "I live in Porto.")
    assert [n.content for n in copy.knowledge_history(porto.node_id)] \
        == ["I live in Leeds.", "I live in Lisbon.", "I live in Porto."]


def test_forgetting_a_node_in_the_middle_of_a_chain_keeps_the_chain(path):
    memory = tarnu.Tarnu(path)
    move_home_twice(memory)
    lisbon = node_of(memory, "I live in Lisbon.")
    porto = node_of(memory, "I live in Porto.")
    # The middle node is the weakest of all, and purged.
    with sqlite3.connect(path) as sql:
        sql.execute("UPDATE node_strengths SET retrieval_strength = 1.0")
        sql.execute("UPDATE node_strengths SET retrieval_strength = 0.01 WHERE node_type = 'semantic' AND node_id = ?",
                    (lisbon.node_id,))
    assert memory.purge_by_weakness(0.05).nodes_deleted == 1
    assert [n.content for n in memory.knowledge_history(porto.node_id)] == ["I live in Leeds.", "I live in Porto."]
    with sqlite3.connect(path) as sql:
        named = sql.execute("SELECT count(*) FROM conflicts WHERE ? IN (node_a_id, node_b_id, winner_id)",
                            (lisbon.node_id,)).fetchone()
    assert named == (0,)
