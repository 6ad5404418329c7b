"""Sequences of calls on one memory file, against a model of what it holds.

The model is exact for the turns: what was stored reads back byte for byte
(content, role, session, timestamp, id) through every listing, after purges,
dreams and reopening the file, and the status counts them. Knowledge comes
only from the providers installed here, so every knowledge node's text must be
one a provider gave. Inputs are drawn as the other fuzz tests draw them, so
invalid ones meet the documented errors in the middle of a session.
"""

import gc
import math
import os
import shutil
import sys
import tempfile
import warnings
import zlib
from types import SimpleNamespace

from hypothesis import note, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import tarnu
from fuzz_values import (ROLES, SEMANTIC_TYPES, TEXT_LIMIT, any_char, floats, has_surrogate, integers, is_blank,
                         is_engine_error, lone_surrogates, quoted, scaled, texts, utf8_size)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from rule_provider import RuleProvider  # noqa: E402

SESSIONS = ["chat-1", "chat-2", "Chat-1", "c\x00t", "會話", " s "]
TIMES = [0, 1, -1, 1_767_000_000, 1_767_000_060, 2**63 - 1, -(2**63)]

contents = st.one_of(
    st.text(any_char, min_size=1, max_size=60),
    st.sampled_from(["I'm vegetarian, by the way.", "My sister Ana lives in Lisbon.", "I love hiking in May 2024.",
                     "Noted: no meat or fish.", "dog river walk", "a\x00b", "😀 emoji only"]),
    texts,
)
sessions = st.one_of(st.sampled_from(SESSIONS), texts)
timestamps = st.one_of(st.sampled_from(TIMES), st.integers(-(2**63), 2**63 - 1))
roles = st.one_of(st.sampled_from(ROLES), st.sampled_from(["User", "bot", ""]))


def store_error(content, role, session):
    """The error storing such a turn must raise, as (type, message start)."""
    if any(has_surrogate(t) for t in (content, role, session)):
        return UnicodeEncodeError, ""
    if role not in ROLES:
        return ValueError, "invalid role: "
    if is_blank(content):
        return RuntimeError, "invalid input: episode content must not be empty"
    if is_blank(session):
        return RuntimeError, "invalid input: session_id must not be empty"
    if utf8_size(content) > TEXT_LIMIT:
        return RuntimeError, f"invalid input: episode content exceeds 100KB limit ({utf8_size(content)} bytes)"
    return None


def shortened(text):
    return text[:30] + "..." if len(text) > 30 else text


# --- Providers ---------------------------------------------------------------------------


class Recording:
    """Wraps a provider: keeps the batches it saw and the knowledge it gave."""

    def __init__(self, inner):
        self.inner = inner
        self.batches = []
        self.cited = set()
        self.contents = set()

    def extract_knowledge(self, episodes):
        self.batches.append([(e.id, e.content, e.role, e.session_id, e.timestamp) for e in episodes])
        items = self.inner.extract_knowledge(episodes)
        for item in items:
            self.contents.add(item.content)
            self.cited.update(getattr(item, "source_episodes", None) or ())
        return items

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


class PlannedProvider:
    """Answers every batch with items drawn in advance: any text, any node
    type and confidence, embeddings of any floats, citing parts of the batch."""

    def __init__(self, plan):
        self.plan = plan

    def extract_knowledge(self, episodes):
        items = []
        for content, node_type, confidence, embedding, cite in self.plan:
            cited = [e.id for i, e in enumerate(episodes) if cite >> (i % 8) & 1]
            items.append(SimpleNamespace(content=content, node_type=node_type, confidence=confidence,
                                         source_episodes=cited, embedding=embedding))
        items.append(SimpleNamespace(content="gist " + ",".join(str(e.id) for e in episodes),
                                     source_episodes=[e.id for e in episodes]))
        return items


class ReentrantProvider:
    """Calls the memory back from inside the run: reads work, and so does a
    store, since the provider runs with no transaction open; the turns it
    stores are kept in `stored` for the model."""

    INSIDE = ("inside", "user", "s", 1)

    def __init__(self, memory_of):
        self.memory_of = memory_of
        self.stored = []

    def extract_knowledge(self, episodes):
        memory = self.memory_of()
        memory.status()
        memory.episodes_by_session(episodes[0].session_id)
        memory.node_content("episode", episodes[0].id)
        memory.unconsolidated_episodes(3)
        self.stored.append(memory.store_episode(tarnu.PyNewEpisode(*self.INSIDE)))
        return [SimpleNamespace(content="re-entered", source_episodes=[e.id for e in episodes])]


class Broken:
    """No provider methods at all."""


class Raising:
    def extract_knowledge(self, episodes):
        raise ValueError("boom \x00 \u2028 😀")


class HashEmbedder:
    def embed(self, text):
        vector = [0.0] * 8
        for word in text.split():
            vector[zlib.crc32(word.encode("utf-8", "surrogatepass")) % 8] += 1.0
        return vector if any(vector) else [1.0] + [0.0] * 7


class BadEmbedder:
    def __init__(self, answer):
        self.answer = answer

    def embed(self, text):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


plans = st.lists(st.tuples(st.one_of(contents, st.just(None), lone_surrogates), st.one_of(
    st.sampled_from(SEMANTIC_TYPES), st.text(max_size=5), st.none()), st.one_of(floats, st.none(), st.just("high")),
    st.one_of(st.none(), st.lists(floats, max_size=8), st.just([1.0, 0.5, 0.0, 0.25])), st.integers(0, 255)),
    max_size=4)


class MemoryMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.directory = tempfile.mkdtemp(prefix="tarnu-fuzz-")
        self.path = os.path.join(self.directory, "memory.db")
        self.key = None
        self.memory = None
        self.episodes = {}  # id -> (content, role, session_id, timestamp)
        self.ever_stored = set()
        self.cited = set()  # turns some provider item cited
        self.knowledge_texts = set()
        self.last_id = 0
        self.provider = None  # the Recording around the installed provider, if any
        self.provider_kind = "none"

    # --- Opening --------------------------------------------------------------------

    @initialize(encrypted=st.booleans(), key=st.text(any_char, min_size=1, max_size=12))
    def open(self, encrypted, key):
        if encrypted and "\x00" not in key:
            self.key = key
        self.memory = self.reopened()

    def reopened(self):
        if self.key is None:
            return tarnu.Tarnu(self.path)
        return tarnu.Tarnu.open_encrypted(self.path, self.key)

    def teardown(self):
        self.memory = None
        gc.collect()
        shutil.rmtree(self.directory, ignore_errors=True)

    @rule()
    def reopen(self):
        self.memory = None
        gc.collect()
        self.memory = self.reopened()
        self.provider, self.provider_kind = None, "none"
        self.check_everything()

    @precondition(lambda self: self.key is not None)
    @rule(new_key=st.one_of(st.text(any_char, max_size=12), texts))
    def rekey(self, new_key):
        try:
            self.memory.rekey(new_key)
        except (RuntimeError, UnicodeEncodeError) as error:
            assert new_key == "" or has_surrogate(new_key) or "\x00" in new_key, error
            assert type(error) is UnicodeEncodeError or is_engine_error(error)
            return
        assert new_key and not has_surrogate(new_key) and "\x00" not in new_key
        self.key = new_key

    # --- Storing --------------------------------------------------------------------

    @rule(content=contents, role=roles, session=sessions, timestamp=timestamps)
    def store(self, content, role, session, timestamp):
        try:
            episode = tarnu.PyNewEpisode(content, role, session, timestamp)
        except UnicodeEncodeError:
            assert any(has_surrogate(t) for t in (content, role, session))
            return
        expected = store_error(content, role, session)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                new_id = self.memory.store_episode(episode)
        except (RuntimeError, ValueError) as error:
            assert expected is not None and type(error) is expected[0], error
            assert str(error).startswith(expected[1]), error
            return
        assert expected is None, f"stored despite {expected}"
        self.add(new_id, content, role, session, timestamp)

    @rule(turns=st.lists(st.tuples(contents, roles, sessions, timestamps), max_size=5), as_tuple=st.booleans())
    def store_many(self, turns, as_tuple):
        turns = [t for t in turns if not any(has_surrogate(x) for x in t[:3])]
        episodes = [tarnu.PyNewEpisode(*t) for t in turns]
        # Every role is converted before any turn is validated.
        errors = [(i, (ValueError, "")) for i, t in enumerate(turns) if t[1] not in ROLES]
        errors = errors or [(i, store_error(*t[:3])) for i, t in enumerate(turns) if store_error(*t[:3])]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                ids = self.memory.store_episodes(tuple(episodes) if as_tuple else episodes)
        except (RuntimeError, ValueError) as error:
            assert errors, error
            i, (kind, message) = errors[0]
            if kind is ValueError:  # a role, refused while converting the list
                assert type(error) is ValueError and str(error).startswith(f"episodes[{i}]: invalid role: "), error
            else:
                assert is_engine_error(error), error
            return
        assert not errors and len(ids) == len(turns)
        for new_id, turn in zip(ids, turns):
            self.add(new_id, *turn)

    def add(self, new_id, content, role, session, timestamp):
        assert new_id > self.last_id, "ids are never reused"
        self.last_id = new_id
        self.episodes[new_id] = (content, role, session, timestamp)
        self.ever_stored.add(new_id)

    # --- Reading --------------------------------------------------------------------

    @rule(data=st.data(), max_results=st.one_of(st.integers(0, 12), st.sampled_from([2**32, 2**64 - 1])))
    def query(self, data, max_results):
        if self.episodes and data.draw(st.booleans()):
            content = data.draw(st.sampled_from(sorted(c for c, *_ in self.episodes.values())))
            start = data.draw(st.integers(0, len(content)))
            text = content[start:start + data.draw(st.integers(1, 40))]
        else:
            text = data.draw(texts)
        if has_surrogate(text):
            return
        q = tarnu.PyQuery(text, max_results)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                results = self.memory.query(q)
        except RuntimeError as error:
            assert is_engine_error(error) and str(error).startswith("invalid input: "), error
            assert is_blank(text) or max_results == 0 or utf8_size(text) > TEXT_LIMIT, error
            return
        assert not (is_blank(text) or max_results == 0 or utf8_size(text) > TEXT_LIMIT)
        assert len(results) <= max_results
        for hit in results:
            assert not math.isnan(hit.score)
            if hit.node_type == "episode":
                content, role, _, timestamp = self.episodes[hit.node_id]
                assert (hit.content, hit.role, hit.timestamp) == (content, role, timestamp)
            else:
                assert hit.node_type in ("semantic", "preference") and hit.role is None
                if hit.node_type == "semantic":
                    assert hit.content in self.knowledge_texts

    @rule(data=st.data())
    def node_content(self, data):
        node_id = data.draw(st.one_of(st.sampled_from(sorted(self.ever_stored) or [1]), integers.filter(
            lambda n: -(2**63) <= n < 2**63)))
        shown = self.memory.node_content("episode", node_id)
        if node_id in self.episodes:
            assert shown == shortened(self.episodes[node_id][0])
        else:
            assert shown is None

    @rule(data=st.data(), depth=st.one_of(st.none(), st.integers(0, 6), st.just(2**32 - 1)))
    def neighbors(self, data, depth):
        kind = data.draw(st.sampled_from(["episode", "semantic", "category", "preference"]))
        node_id = data.draw(st.sampled_from(sorted(self.ever_stored) or [1]))
        found = self.memory.neighbors(kind, node_id, depth)
        if depth == 0:
            assert found == []
        for other_kind, other_id, activation in found:
            assert other_kind in ("episode", "semantic", "category", "preference")
            assert (other_kind, other_id) != (kind, node_id)
            # Paths that meet, cycles included, add up to the ceiling of 2.
            assert 0 < activation <= 2.0 + 1e-6

    @rule()
    def graph(self):
        link = self.memory.strongest_link()
        if link is not None:
            (source_kind, _), (target_kind, _), weight = link
            assert {source_kind, target_kind} <= {"episode", "semantic", "category", "preference"}
            assert not math.isnan(weight)
        assert self.memory.preferences() == [] and self.memory.preferences("taste") == []
        for category in self.memory.categories():
            self.memory.subcategories(category.id)
            assert category.member_count >= 0
        for node in self.memory.knowledge(tarnu.PyKnowledgeFilter(limit=5)):
            self.memory.node_category(node.id)

    @rule(limit=st.one_of(st.none(), st.integers(0, 12), st.just(2**32 - 1)))
    def unconsolidated(self, limit):
        listed = self.memory.unconsolidated_episodes(limit)
        if limit is not None:
            assert len(listed) <= limit
        for e in listed:
            assert self.episodes[e.id] == (e.content, e.role, e.session_id, e.timestamp)
        if limit is None:
            never_cited = set(self.episodes) - self.cited
            assert never_cited <= {e.id for e in listed}

    # --- Deleting -------------------------------------------------------------------

    @rule(data=st.data())
    def purge_by_age(self, data):
        stamps = sorted({t for *_, t in self.episodes.values()})
        older_than = data.draw(st.one_of(st.sampled_from(stamps or [0]), timestamps,
                                         st.sampled_from(stamps or [0]).map(lambda t: min(t + 1, 2**63 - 1))))
        report = self.memory.purge_by_age(older_than)
        going = [i for i, (*_, t) in self.episodes.items() if t < older_than]
        assert report.episodes_deleted == len(going)
        for i in going:
            del self.episodes[i]

    @rule(below=floats)
    def purge_by_weakness(self, below):
        before = self.memory.status()
        report = self.memory.purge_by_weakness(below)
        if math.isnan(below) or below <= 0:
            assert (report.episodes_deleted, report.nodes_deleted) == (0, 0), report
        remaining = set()
        for session in {s for _, _, s, _ in self.episodes.values()}:
            remaining.update(e.id for e in self.memory.episodes_by_session(session))
        assert remaining <= set(self.episodes)
        assert report.episodes_deleted == len(self.episodes) - len(remaining)
        assert self.memory.status().semantic_node_count == before.semantic_node_count - report.nodes_deleted
        for i in set(self.episodes) - remaining:
            del self.episodes[i]

    # --- The lifecycle --------------------------------------------------------------

    @rule(kind=st.sampled_from(["rule", "planned", "reentrant", "broken", "raising"]), plan=plans)
    def set_provider(self, kind, plan):
        inner = {"rule": lambda: RuleProvider(), "planned": lambda: PlannedProvider(plan),
                 "reentrant": lambda: ReentrantProvider(lambda: self.memory), "broken": Broken,
                 "raising": Raising}[kind]()
        self.provider = Recording(inner) if kind in ("rule", "planned", "reentrant") else None
        self.provider_kind = kind
        self.memory.set_consolidation_provider(self.provider if self.provider is not None else inner)
        self.plan = plan

    def bad_plan(self):
        return self.provider_kind == "planned" and any(
            not isinstance(c, str) or has_surrogate(c) for c, *_ in self.plan)

    @rule(stage=st.sampled_from(["consolidate", "dream"]))
    def lifecycle(self, stage):
        waiting = self.memory.unconsolidated_episodes()
        calls = len(self.provider.batches) if self.provider is not None else 0
        fails = len(waiting) >= 3 and (self.provider_kind in ("broken", "raising") or self.bad_plan())
        try:
            report = getattr(self.memory, stage)()
        except RuntimeError as error:
            assert fails, error
            assert str(error).startswith("provider error: "), error
            assert [e.id for e in self.memory.unconsolidated_episodes()] == [e.id for e in waiting]
            return
        assert not fails
        consolidation = report if stage == "consolidate" else report.consolidation
        if stage == "dream":
            assert report.perfuming is None
        if len(waiting) < 3 or self.provider_kind == "none":
            assert consolidation.nodes_created == 0
        if self.provider is not None and len(waiting) >= 3:
            batch = self.provider.batches[calls]
            assert [b[0] for b in batch] == [e.id for e in waiting[:len(batch)]]
            for new_id, content, role, session, timestamp in batch:
                assert self.episodes[new_id] == (content, role, session, timestamp)
            self.cited |= self.provider.cited
            self.knowledge_texts |= self.provider.contents
            assert consolidation.episodes_processed == len(batch)
        if isinstance(getattr(self.provider, "inner", None), ReentrantProvider):
            inner = self.provider.inner
            for new_id in inner.stored:
                self.add(new_id, *ReentrantProvider.INSIDE)
            inner.stored.clear()

    @rule()
    def transform_and_forget(self):
        self.memory.transform()
        report = self.memory.forget()
        assert report.nodes_archived == 0  # nothing here lowers a storage strength

    @rule(kind=st.sampled_from(["none", "hash", "nan", "empty", "text", "raises"]))
    def set_embedder(self, kind):
        provider = {"none": None, "hash": HashEmbedder(), "nan": BadEmbedder([math.nan, 1.0]),
                    "empty": BadEmbedder([]), "text": BadEmbedder("not a vector"),
                    "raises": BadEmbedder(ValueError("no model"))}[kind]
        self.memory.set_embedding_provider(provider)

    @rule(budget=st.one_of(st.integers(0, 4096), st.sampled_from([2**64 - 1, 1 << 28])))
    def vector_budget(self, budget):
        self.memory.set_vector_cache_budget(budget)

    # --- What must always hold ------------------------------------------------------

    @invariant()
    def counts(self):
        if self.memory is None:
            return
        status = self.memory.status()
        assert status.episode_count == len(self.episodes)
        assert (status.preference_count, status.impression_count) == (0, 0)
        assert sum(self.memory.knowledge_breakdown().values()) == status.semantic_node_count

    @rule()
    def check_everything(self):
        by_session = {}
        for new_id, (content, role, session, timestamp) in self.episodes.items():
            by_session.setdefault(session, []).append((new_id, content, role, session, timestamp))
        for session, expected in by_session.items():
            listed = self.memory.episodes_by_session(session)
            note(f"session {session!r}: {len(listed)} listed")
            stamps = [e.timestamp for e in listed]
            assert stamps == sorted(stamps), "ordered by timestamp"
            assert sorted((e.id, e.content, e.role, e.session_id, e.timestamp) for e in listed) == sorted(expected)
            for e in listed:
                assert repr(e) == f"Episode(id={e.id}, role={quoted(e.role)}, session_id={quoted(e.session_id)})"
        for node in self.memory.knowledge():
            assert node.content in self.knowledge_texts
            assert set(node.source_episodes) <= self.ever_stored
            assert node.node_type in SEMANTIC_TYPES


TestMemorySequences = MemoryMachine.TestCase
# Each sequence opens a file (an encrypted one derives its key): fewer of them.
TestMemorySequences.settings = settings(max_examples=scaled(20))
