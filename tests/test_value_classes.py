"""The value classes: registration, attributes, constructors, representations
and the conversions into engine records.

Output objects cannot be made from Python (only memory operations return
them), so they come from `tarnu_values_probe`, a test module built from the
same sources that turns keyword arguments into an engine record and the record
into its value object. It carries its own copies of the classes; type-level
properties are checked on `tarnu` itself.
"""

import math
import struct
import sys
import tracemalloc
import weakref

import pytest

import tarnu
import tarnu_values_probe as probe


def f32(value):
    """The 32-bit float nearest to `value`, widened back to a Python float."""
    return struct.unpack("f", struct.pack("f", value))[0]


OUTPUT_CLASSES = {
    "PyConsolidationReport": ["episodes_processed", "nodes_created", "links_created", "categories_assigned"],
    "PyPerfumingReport": ["impressions_stored", "preferences_crystallized", "preferences_reinforced"],
    "PyTransformationReport": [
        "duplicates_merged", "links_decayed", "links_pruned", "preferences_decayed", "impressions_pruned",
        "categories_discovered", "categories_merged", "categories_dissolved", "categories_split",
    ],
    "PyForgettingReport": ["nodes_decayed", "nodes_archived"],
    "PyDreamReport": ["consolidation", "perfuming", "transformation", "forgetting"],
    "PyPurgeReport": ["episodes_deleted", "nodes_deleted", "links_deleted", "embeddings_deleted"],
    "PyMemoryStatus": [
        "episode_count", "semantic_node_count", "preference_count", "impression_count", "link_count",
        "embedding_count", "category_count",
    ],
    "PyEpisode": ["id", "content", "role", "session_id", "timestamp"],
    "PyScoredMemory": ["content", "score", "node_type", "node_id", "role", "timestamp", "superseded_by"],
    "PySemanticNode": [
        "id", "content", "node_type", "confidence", "source_episodes", "created_at", "last_corroborated",
        "corroboration_count", "superseded_by", "superseded_at",
    ],
    "PyPreference": ["id", "domain", "preference", "confidence", "evidence_count", "first_observed", "last_reinforced"],
    "PyImpression": ["id", "domain", "observation", "valence", "timestamp"],
    "PyCategory": ["id", "label", "prototype_node", "member_count", "created_at", "last_updated", "stability", "parent_id"],
    "PyLink": [
        "id", "source_type", "source_id", "target_type", "target_id", "link_type", "forward_weight",
        "backward_weight", "created_at", "last_activated", "activation_count",
    ],
}
INPUT_CLASSES = {
    "PyNewEpisode": (
        ["content", "role", "session_id", "timestamp", "topics", "mentioned_entities", "sentiment", "conversation_turn",
         "preceding_episode", "embedding"],
        "(content, role, session_id, timestamp, *, topics=[], mentioned_entities=[], sentiment=0.0, "
        "conversation_turn=0, preceding_episode=None, embedding=None)",
    ),
    "PyQuery": (
        ["text", "max_results", "session_id", "since", "until", "category_id", "topics", "mentioned_entities",
         "sentiment", "exclude_terms", "current_timestamp", "fusion_weights", "embedding", "learn",
         "include_superseded"],
        "(text, max_results=5, *, session_id=None, since=None, until=None, category_id=None, topics=[], "
        "mentioned_entities=[], sentiment=0.0, exclude_terms=[], current_timestamp=None, fusion_weights=None, "
        "embedding=None, learn=True, include_superseded=False)",
    ),
    "PyInteraction": (["text", "role", "session_id", "timestamp"], "(text, role, session_id, timestamp)"),
    "PyKnowledgeFilter": (
        ["node_type", "min_confidence", "limit", "category"],
        "(node_type=None, min_confidence=None, limit=None, category=None)",
    ),
}

# One instance of every class, from the probe.
SAMPLES = {
    "PyConsolidationReport": lambda: probe.consolidation_report(),
    "PyPerfumingReport": lambda: probe.perfuming_report(),
    "PyTransformationReport": lambda: probe.transformation_report(),
    "PyForgettingReport": lambda: probe.forgetting_report(),
    "PyDreamReport": lambda: probe.dream_report(),
    "PyPurgeReport": lambda: probe.purge_report(),
    "PyMemoryStatus": lambda: probe.memory_status(),
    "PyEpisode": lambda: probe.episode(),
    "PyScoredMemory": lambda: probe.scored_memory(),
    "PySemanticNode": lambda: probe.semantic_node(),
    "PyPreference": lambda: probe.preference(),
    "PyImpression": lambda: probe.impression(),
    "PyCategory": lambda: probe.category(),
    "PyLink": lambda: probe.link(),
    "PyNewEpisode": lambda: probe.PyNewEpisode("c", "user", "s", 1),
    "PyQuery": lambda: probe.PyQuery("q"),
    "PyInteraction": lambda: probe.PyInteraction("t", "user", "s", 1),
    "PyKnowledgeFilter": lambda: probe.PyKnowledgeFilter(),
}


def assert_raises(error, message, call, *args):
    """call(*args) raises exactly `error`, with `message` unless it is None."""
    with pytest.raises(error) as raised:
        call(*args)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def attribute_names(cls):
    return [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]


# --- Registration and type properties -------------------------------------------------


def test_registered_after_tarnu_in_order():
    expected = ["Tarnu", *OUTPUT_CLASSES, *INPUT_CLASSES, "WrongKeyError"]
    assert tarnu.__all__ == expected
    assert all(getattr(tarnu, name).__name__ == name for name in expected)


@pytest.mark.parametrize("name", [*OUTPUT_CLASSES, *INPUT_CLASSES])
def test_type_properties(name):
    cls = getattr(tarnu, name)
    assert (cls.__module__, cls.__qualname__, cls.__bases__) == ("builtins", name, (object,))
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = SAMPLES[name]()
    assert type(instance).__name__ == name
    with pytest.raises(AttributeError):
        instance.not_an_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert instance == instance and instance != SAMPLES[name]()
    assert str(instance) == repr(instance)


@pytest.mark.parametrize("name, attributes", OUTPUT_CLASSES.items())
def test_output_class_attributes_and_no_constructor(name, attributes):
    cls = getattr(tarnu, name)
    assert attribute_names(cls) == attributes
    assert cls.__doc__ is None
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match="^No constructor defined for "):
        cls(1, x=2)


@pytest.mark.parametrize("name, attributes, signature", [(n, *v) for n, v in INPUT_CLASSES.items()])
def test_input_class_attributes_and_signature(name, attributes, signature):
    cls = getattr(tarnu, name)
    assert attribute_names(cls) == attributes
    if sys.version_info >= (3, 10):  # 3.9 drops a heap type's signature from its doc
        assert cls.__text_signature__ == signature
    assert not cls.__doc__


def test_attribute_docstrings():
    documented = {
        (name, attribute): getattr(getattr(tarnu, name), attribute).__doc__
        for name, attributes in [*OUTPUT_CLASSES.items(), *((n, v[0]) for n, v in INPUT_CLASSES.items())]
        for attribute in attributes
        if getattr(getattr(tarnu, name), attribute).__doc__ is not None
    }
    assert documented == {
        ("PyScoredMemory", "node_type"): "(type_str, id) tuple identifying the source node",
        ("PyLink", "source_type"): "(type_str, id) for source node",
        ("PyLink", "target_type"): "(type_str, id) for target node",
    }


# --- Output objects ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, fields, expected",
    [
        (
            probe.episode,
            dict(id=7, content="hello", role="assistant", session_id="s1", timestamp=-5),
            dict(id=7, content="hello", role="assistant", session_id="s1", timestamp=-5),
        ),
        (
            probe.scored_memory,
            dict(content="c", score=0.1, node_type="episode", node_id=4, role="system", timestamp=9),
            dict(content="c", score=0.1, node_type="episode", node_id=4, role="system", timestamp=9),
        ),
        (  # not an episode: no role
            probe.scored_memory,
            dict(node_type="semantic", node_id=2**63 - 1),
            dict(node_type="semantic", node_id=2**63 - 1, role=None),
        ),
        (
            probe.semantic_node,
            dict(id=3, content="c", node_type="relationship", confidence=0.8, source_episodes=[3, -4],
                 created_at=1, last_corroborated=2, corroboration_count=2**32 - 1, category_id=8),
            dict(id=3, content="c", node_type="relationship", confidence=f32(0.8), source_episodes=[3, -4],
                 created_at=1, last_corroborated=2, corroboration_count=2**32 - 1),
        ),
        (
            probe.preference,
            dict(id=1, domain="food", preference="tea", confidence=0.3, evidence_count=4, first_observed=5,
                 last_reinforced=6),
            dict(id=1, domain="food", preference="tea", confidence=f32(0.3), evidence_count=4, first_observed=5,
                 last_reinforced=6),
        ),
        (
            probe.impression,
            dict(id=2, domain="d", observation="o", valence=-0.7, timestamp=3),
            dict(id=2, domain="d", observation="o", valence=f32(-0.7), timestamp=3),
        ),
        (
            probe.category,
            dict(id=4, label="pets", prototype_node=9, member_count=3, created_at=1, last_updated=2,
                 stability=0.9, parent_id=1),
            dict(id=4, label="pets", prototype_node=9, member_count=3, created_at=1, last_updated=2,
                 stability=f32(0.9), parent_id=1),
        ),
        (probe.category, dict(), dict(parent_id=None)),
        (
            probe.link,
            dict(id=5, source_type="preference", source_id=1, target_type="category", target_id=2,
                 link_type="co_retrieval", forward_weight=0.1, backward_weight=0.2, created_at=3,
                 last_activated=4, activation_count=5),
            dict(id=5, source_type="preference", source_id=1, target_type="category", target_id=2,
                 link_type="co_retrieval", forward_weight=f32(0.1), backward_weight=f32(0.2), created_at=3,
                 last_activated=4, activation_count=5),
        ),
        (
            probe.memory_status,
            dict(episode_count=2**64 - 1, category_count=3),
            dict(episode_count=2**64 - 1, semantic_node_count=0, category_count=3),
        ),
        (probe.interaction, dict(text="t", role="system", session_id="s", timestamp=2),
         dict(text="t", role="system", session_id="s", timestamp=2)),
    ],
)
def test_output_attributes(make, fields, expected):
    obj = make(**fields)
    got = {name: getattr(obj, name) for name in expected}
    assert got == expected
    assert {name: type(value) for name, value in got.items()} == {
        name: type(value) for name, value in expected.items()
    }


def test_non_finite_floats_read_back():
    node = probe.semantic_node(confidence=math.nan)
    assert math.isnan(node.confidence)
    assert probe.preference(confidence=-math.inf).confidence == -math.inf
    assert math.copysign(1.0, probe.scored_memory(score=-0.0).score) == -1.0


@pytest.mark.parametrize("name", OUTPUT_CLASSES)
def test_output_attributes_are_read_only(name):
    obj = SAMPLES[name]()
    for attribute in OUTPUT_CLASSES[name]:
        before = repr(getattr(obj, attribute))
        with pytest.raises(AttributeError, match="not writable"):
            setattr(obj, attribute, getattr(obj, attribute))
        with pytest.raises(AttributeError):
            delattr(obj, attribute)
        assert repr(getattr(obj, attribute)) == before


def test_reads_return_new_objects():
    node = probe.semantic_node(source_episodes=[1, 2])
    episodes = node.source_episodes
    episodes.append(3)
    assert node.source_episodes == [1, 2]
    assert node.source_episodes is not node.source_episodes

    dream = probe.dream_report(consolidation=dict(nodes_created=2), forgetting=dict(nodes_archived=1))
    first, second = dream.consolidation, dream.consolidation
    assert first is not second
    assert type(first).__name__ == "PyConsolidationReport"
    assert (first.nodes_created, second.nodes_created) == (2, 2)
    assert dream.forgetting.nodes_archived == 1
    assert dream.transformation is not dream.transformation


def test_dream_report_perfuming():
    assert probe.dream_report().perfuming is None
    present = probe.dream_report(perfuming=dict(preferences_reinforced=4)).perfuming
    assert type(present).__name__ == "PyPerfumingReport"
    assert present.preferences_reinforced == 4


def test_list_of_records():
    episodes = probe.episodes(3)
    assert [e.id for e in episodes] == [1, 2, 3]
    assert probe.episodes(0) == []


# --- Input objects ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: tarnu.PyQuery("x"), dict(text="x", max_results=5)),
        (lambda: tarnu.PyQuery(max_results=0, text="x"), dict(text="x", max_results=0)),
        (lambda: tarnu.PyQuery("x", 2**64 - 1), dict(text="x", max_results=2**64 - 1)),
        (lambda: tarnu.PyQuery("x", True), dict(max_results=1)),
        (
            lambda: tarnu.PyNewEpisode("c", "bot", "s", -(2**63)),
            dict(content="c", role="bot", session_id="s", timestamp=-(2**63)),
        ),
        (
            lambda: tarnu.PyNewEpisode(timestamp=2**63 - 1, session_id="", role="", content=""),
            dict(content="", role="", session_id="", timestamp=2**63 - 1),
        ),
        (
            lambda: tarnu.PyInteraction("t", "assistant", "s", 3),
            dict(text="t", role="assistant", session_id="s", timestamp=3),
        ),
        (
            lambda: tarnu.PyKnowledgeFilter(),
            dict(node_type=None, min_confidence=None, limit=None, category=None),
        ),
        (
            lambda: tarnu.PyKnowledgeFilter("Fact?", 0.1, 0, "c"),
            dict(node_type="Fact?", min_confidence=f32(0.1), limit=0, category="c"),
        ),
        (lambda: tarnu.PyKnowledgeFilter(min_confidence=1), dict(min_confidence=1.0)),
        (lambda: tarnu.PyKnowledgeFilter(min_confidence=1e300), dict(min_confidence=math.inf)),
        (lambda: tarnu.PyKnowledgeFilter(limit=2**64 - 1), dict(limit=2**64 - 1)),
    ],
)
def test_constructors(make, expected):
    obj = make()
    got = {name: getattr(obj, name) for name in expected}
    assert got == expected
    assert {name: type(value) for name, value in got.items()} == {
        name: type(value) for name, value in expected.items()
    }


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: tarnu.PyQuery(), TypeError, "PyQuery.__new__() missing 1 required positional argument: 'text'"),
        (
            lambda: tarnu.PyQuery("a", 1, 2),
            TypeError,
            "PyQuery.__new__() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda: tarnu.PyQuery("a", limit=1), TypeError, "PyQuery.__new__() got an unexpected keyword argument 'limit'"),
        (lambda: tarnu.PyQuery("a", text="b"), TypeError, "PyQuery.__new__() got multiple values for argument 'text'"),
        (
            lambda: tarnu.PyNewEpisode("c"),
            TypeError,
            "PyNewEpisode.__new__() missing 3 required positional arguments: 'role', 'session_id', and 'timestamp'",
        ),
        (
            lambda: tarnu.PyInteraction("t", "user", "s", 1, 2),
            TypeError,
            "PyInteraction.__new__() takes 4 positional arguments but 5 were given",
        ),
        # Keyword-only parameters cannot be given by position.
        (
            lambda: tarnu.PyNewEpisode("c", "user", "s", 1, ["topic"]),
            TypeError,
            "PyNewEpisode.__new__() takes 4 positional arguments but 5 were given",
        ),
        (
            lambda: tarnu.PyQuery("a", 1, "s1", learn=False),
            TypeError,
            "PyQuery.__new__() takes from 1 to 2 positional arguments but 3 positional arguments "
            "(and 1 keyword-only argument) were given",
        ),
        (
            lambda: tarnu.PyNewEpisode("c", "user", "s", 1, 2, sentiment=0.5, embedding=None),
            TypeError,
            "PyNewEpisode.__new__() takes 4 positional arguments but 5 positional arguments "
            "(and 2 keyword-only arguments) were given",
        ),
        (  # a keyword that names no parameter is not counted
            lambda: tarnu.PyQuery("a", 1, 2, bogus=1),
            TypeError,
            "PyQuery.__new__() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (lambda: tarnu.PyQuery("a", learn=True, text="b"), TypeError,
         "PyQuery.__new__() got multiple values for argument 'text'"),
        (lambda: tarnu.PyQuery(session_id="s"), TypeError,
         "PyQuery.__new__() missing 1 required positional argument: 'text'"),
        (
            lambda: tarnu.PyKnowledgeFilter(1, 2, 3, 4, 5),
            TypeError,
            "PyKnowledgeFilter.__new__() takes from 0 to 4 positional arguments but 5 were given",
        ),
        (lambda: tarnu.PyQuery(5), TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
        (lambda: tarnu.PyQuery(None), TypeError, "argument 'text': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: tarnu.PyQuery(b"x"), TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (
            lambda: tarnu.PyQuery("x", max_results=None),
            TypeError,
            "argument 'max_results': 'NoneType' object cannot be interpreted as an integer",
        ),
        (
            lambda: tarnu.PyQuery("x", 1.0),
            TypeError,
            "argument 'max_results': 'float' object cannot be interpreted as an integer",
        ),
        (lambda: tarnu.PyQuery("x", -1), OverflowError, None),
        (lambda: tarnu.PyQuery("x", 2**64), OverflowError, None),
        (
            lambda: tarnu.PyNewEpisode("c", None, "s", 1),
            TypeError,
            "argument 'role': 'NoneType' object cannot be converted to 'PyString'",
        ),
        (
            lambda: tarnu.PyNewEpisode("c", "user", "s", None),
            TypeError,
            "argument 'timestamp': 'NoneType' object cannot be interpreted as an integer",
        ),
        (lambda: tarnu.PyNewEpisode("c", "user", "s", 2**63), OverflowError, None),
        (lambda: tarnu.PyInteraction("t", "user", "s", -(2**63) - 1), OverflowError, None),
        (
            lambda: tarnu.PyInteraction("t", "user", 1, 1),
            TypeError,
            "argument 'session_id': 'int' object cannot be converted to 'PyString'",
        ),
        (
            lambda: tarnu.PyKnowledgeFilter(node_type=1),
            TypeError,
            "argument 'node_type': 'int' object cannot be converted to 'PyString'",
        ),
        (
            lambda: tarnu.PyKnowledgeFilter(min_confidence="0.5"),
            TypeError,
            "argument 'min_confidence': must be real number, not str",
        ),
        (lambda: tarnu.PyKnowledgeFilter(limit=-1), OverflowError, None),
        (
            lambda: tarnu.PyKnowledgeFilter(category=["c"]),
            TypeError,
            "argument 'category': 'list' object cannot be converted to 'PyString'",
        ),
    ],
)
def test_constructor_errors(call, error, message):
    assert_raises(error, message, call)


@pytest.mark.parametrize(
    "make, attribute, value, expected",
    [
        (lambda: tarnu.PyQuery("x"), "text", "y", "y"),
        (lambda: tarnu.PyQuery("x"), "max_results", 0, 0),
        (lambda: tarnu.PyNewEpisode("c", "user", "s", 1), "role", "system", "system"),
        (lambda: tarnu.PyNewEpisode("c", "user", "s", 1), "timestamp", -1, -1),
        (lambda: tarnu.PyInteraction("t", "user", "s", 1), "text", "u", "u"),
        (lambda: tarnu.PyKnowledgeFilter(limit=3), "limit", None, None),
        (lambda: tarnu.PyKnowledgeFilter(), "limit", 4, 4),
        (lambda: tarnu.PyKnowledgeFilter(), "min_confidence", 0.8, f32(0.8)),
        (lambda: tarnu.PyKnowledgeFilter(min_confidence=0.8), "min_confidence", None, None),
        (lambda: tarnu.PyKnowledgeFilter(), "node_type", "event", "event"),
        (lambda: tarnu.PyKnowledgeFilter(category="c"), "category", None, None),
    ],
)
def test_assignment(make, attribute, value, expected):
    obj = make()
    setattr(obj, attribute, value)
    assert getattr(obj, attribute) == expected


@pytest.mark.parametrize(
    "make, attribute, value, error, message",
    [
        (lambda: tarnu.PyQuery("x"), "text", None, TypeError,
         "argument 'text': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: tarnu.PyQuery("x"), "max_results", None, TypeError,
         "argument 'max_results': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: tarnu.PyQuery("x"), "max_results", -1, OverflowError, None),
        (lambda: tarnu.PyNewEpisode("c", "user", "s", 1), "content", 3, TypeError,
         "argument 'content': 'int' object cannot be converted to 'PyString'"),
        (lambda: tarnu.PyNewEpisode("c", "user", "s", 1), "timestamp", 2**63, OverflowError, None),
        (lambda: tarnu.PyInteraction("t", "user", "s", 1), "role", None, TypeError,
         "argument 'role': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: tarnu.PyKnowledgeFilter(limit=3), "limit", 2**64, OverflowError, None),
        (lambda: tarnu.PyKnowledgeFilter(limit=3), "limit", "3", TypeError,
         "argument 'limit': 'str' object cannot be interpreted as an integer"),
        (lambda: tarnu.PyKnowledgeFilter(min_confidence=0.5), "min_confidence", "x", TypeError,
         "argument 'min_confidence': must be real number, not str"),
    ],
)
def test_failed_assignment_leaves_value(make, attribute, value, error, message):
    obj = make()
    before = getattr(obj, attribute)
    assert_raises(error, message, setattr, obj, attribute, value)
    assert getattr(obj, attribute) == before


# The keyword-only attributes: what each refuses, as the constructor's
# argument and as an assignment (which leaves the value as it was).
@pytest.mark.parametrize(
    "cls, attribute, value, error, message",
    [
        (tarnu.PyQuery, "session_id", 1, TypeError,
         "argument 'session_id': 'int' object cannot be converted to 'PyString'"),
        (tarnu.PyQuery, "since", "1", TypeError, "argument 'since': 'str' object cannot be interpreted as an integer"),
        (tarnu.PyQuery, "until", 2**63, OverflowError, None),
        (tarnu.PyQuery, "category_id", 1.0, TypeError,
         "argument 'category_id': 'float' object cannot be interpreted as an integer"),
        (tarnu.PyQuery, "current_timestamp", -(2**63) - 1, OverflowError, None),
        (tarnu.PyQuery, "topics", "pets", TypeError, "argument 'topics': 'str' object cannot be converted to 'PyList'"),
        (tarnu.PyQuery, "topics", None, TypeError,
         "argument 'topics': 'NoneType' object cannot be converted to 'PyList'"),
        (tarnu.PyQuery, "mentioned_entities", {"Anna"}, TypeError,
         "argument 'mentioned_entities': 'set' object cannot be converted to 'PyList'"),
        (tarnu.PyQuery, "exclude_terms", ["ok", 1], TypeError,
         "argument 'exclude_terms': item 1: 'int' object cannot be converted to 'PyString'"),
        (tarnu.PyQuery, "exclude_terms", ("\ud800",), UnicodeEncodeError, None),
        (tarnu.PyQuery, "sentiment", "0.5", TypeError, "argument 'sentiment': must be real number, not str"),
        (tarnu.PyQuery, "sentiment", math.nan, ValueError, "sentiment must be a finite number, not NaN"),
        (tarnu.PyQuery, "sentiment", 1e39, ValueError, "sentiment must be a finite number, not inf"),
        (tarnu.PyQuery, "fusion_weights", 1.0, TypeError,
         "argument 'fusion_weights': 'float' object cannot be converted to 'PyList'"),
        (tarnu.PyQuery, "fusion_weights", (1.0, 1.0), ValueError,
         "fusion_weights must be three numbers (full_text, vector, graph), not 2"),
        (tarnu.PyQuery, "fusion_weights", [1, 1, 1, 1], ValueError,
         "fusion_weights must be three numbers (full_text, vector, graph), not 4"),
        (tarnu.PyQuery, "fusion_weights", (), ValueError,
         "fusion_weights must be three numbers (full_text, vector, graph), not 0"),
        (tarnu.PyQuery, "fusion_weights", (1, "x", 1), TypeError,
         "argument 'fusion_weights': item 1: must be real number, not str"),
        (tarnu.PyQuery, "fusion_weights", (math.nan, 1, 1), ValueError,
         "fusion_weights: the full_text weight must be finite and at least 0, not NaN"),
        (tarnu.PyQuery, "fusion_weights", (1, -0.5, 1), ValueError,
         "fusion_weights: the vector weight must be finite and at least 0, not -0.5"),
        (tarnu.PyQuery, "fusion_weights", (1, 1, math.inf), ValueError,
         "fusion_weights: the graph weight must be finite and at least 0, not inf"),
        (tarnu.PyQuery, "embedding", [], ValueError, "embedding must not be empty"),
        (tarnu.PyQuery, "embedding", (0.5, math.nan), ValueError, "embedding must hold finite numbers: item 1 is NaN"),
        (tarnu.PyQuery, "embedding", [1e39], ValueError, "embedding must hold finite numbers: item 0 is inf"),
        (tarnu.PyQuery, "embedding", "0.5", TypeError,
         "argument 'embedding': 'str' object cannot be converted to 'PyList'"),
        (tarnu.PyQuery, "embedding", [1, None], TypeError,
         "argument 'embedding': item 1: must be real number, not NoneType"),
        (tarnu.PyQuery, "learn", 1, TypeError, "argument 'learn': 'int' object cannot be converted to 'PyBool'"),
        (tarnu.PyQuery, "learn", None, TypeError,
         "argument 'learn': 'NoneType' object cannot be converted to 'PyBool'"),
        (tarnu.PyNewEpisode, "topics", [b"pets"], TypeError,
         "argument 'topics': item 0: 'bytes' object cannot be converted to 'PyString'"),
        (tarnu.PyNewEpisode, "mentioned_entities", "Anna", TypeError,
         "argument 'mentioned_entities': 'str' object cannot be converted to 'PyList'"),
        (tarnu.PyNewEpisode, "sentiment", -math.inf, ValueError, "sentiment must be a finite number, not -inf"),
        (tarnu.PyNewEpisode, "conversation_turn", -1, OverflowError, None),
        (tarnu.PyNewEpisode, "conversation_turn", 2**32, OverflowError, None),
        (tarnu.PyNewEpisode, "preceding_episode", "3", TypeError,
         "argument 'preceding_episode': 'str' object cannot be interpreted as an integer"),
        (tarnu.PyNewEpisode, "embedding", (), ValueError, "embedding must not be empty"),
        (tarnu.PyNewEpisode, "embedding", [0.0, -math.inf], ValueError,
         "embedding must hold finite numbers: item 1 is -inf"),
    ],
)
def test_keyword_only_attributes_refuse(cls, attribute, value, error, message):
    required = ("c", "user", "s", 1) if cls is tarnu.PyNewEpisode else ("q",)
    assert_raises(error, message, lambda: cls(*required, **{attribute: value}))
    obj = cls(*required)
    before = getattr(obj, attribute)
    assert_raises(error, message, setattr, obj, attribute, value)
    assert getattr(obj, attribute) == before


@pytest.mark.parametrize(
    "cls, attribute, value, expected",
    [
        (tarnu.PyQuery, "topics", ("a", "b"), ["a", "b"]),
        (tarnu.PyQuery, "exclude_terms", ["x"], ["x"]),
        (tarnu.PyQuery, "fusion_weights", [1, 0.5, 0], (1.0, 0.5, 0.0)),
        (tarnu.PyQuery, "embedding", (1, 2), [1.0, 2.0]),
        (tarnu.PyNewEpisode, "mentioned_entities", ["Anna"], ["Anna"]),
        (tarnu.PyNewEpisode, "embedding", [0.25], [0.25]),
    ],
)
def test_list_attributes_read_as_new_objects(cls, attribute, value, expected):
    required = ("c", "user", "s", 1) if cls is tarnu.PyNewEpisode else ("q",)
    obj = cls(*required, **{attribute: value})
    first = getattr(obj, attribute)
    assert first == expected and type(first) is type(expected)
    assert first is not getattr(obj, attribute)
    if isinstance(first, list):
        first.append(first[0])
        assert getattr(obj, attribute) == expected
    if isinstance(value, list):
        value.append(value[0])  # the object kept its own copy
        assert getattr(obj, attribute) == expected
    setattr(obj, attribute, None if attribute in ("fusion_weights", "embedding") else [])
    assert getattr(obj, attribute) in (None, [])


@pytest.mark.parametrize("name, attributes", [(n, v[0]) for n, v in INPUT_CLASSES.items()])
def test_input_attributes_cannot_be_deleted(name, attributes):
    obj = SAMPLES[name]()
    for attribute in attributes:
        with pytest.raises(AttributeError) as raised:
            delattr(obj, attribute)
        assert str(raised.value) == "can't delete attribute"


def test_reentrant_use_is_refused_and_released():
    query = tarnu.PyQuery("x")

    class ReadsWhileWritten:
        def __index__(self):
            return len(query.text)

    class WritesWhileWritten:
        def __index__(self):
            query.text = "y"
            return 1

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        query.max_results = ReadsWhileWritten()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        query.max_results = WritesWhileWritten()
    query.max_results = 7  # the failed writes gave their use back
    assert (query.text, query.max_results) == ("x", 7)


# --- Representations --------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: probe.episode(id=3, role="assistant", session_id="s1"), 'Episode(id=3, role="assistant", session_id="s1")'),
        (lambda: tarnu.PyNewEpisode("c", "bot", "s", 1), 'NewEpisode(role="bot", session_id="s")'),
        (lambda: tarnu.PyInteraction("t", "user", "", 1), 'Interaction(role="user", session_id="")'),
        (lambda: probe.interaction(role="system", session_id="x"), 'Interaction(role="system", session_id="x")'),
        (lambda: tarnu.PyQuery('say "hi"\n'), 'Query(text="say \\"hi\\"\\n", max_results=5)'),
        (lambda: tarnu.PyQuery("x", 2**64 - 1), 'Query(text="x", max_results=18446744073709551615)'),
        (
            lambda: probe.scored_memory(score=1.0, node_type="semantic", node_id=12),
            'ScoredMemory(score=1.0000, node_type="semantic", node_id=12)',
        ),
        (
            lambda: probe.semantic_node(id=-1, node_type="concept", confidence=0.8),
            'SemanticNode(id=-1, node_type="concept", confidence=0.800)',
        ),
        (
            lambda: probe.preference(id=2, domain="music", confidence=0.25),
            'Preference(id=2, domain="music", confidence=0.250)',
        ),
        (
            lambda: probe.impression(id=4, domain="tone", valence=-0.5),
            'Impression(id=4, domain="tone", valence=-0.500)',
        ),
        (
            lambda: probe.category(id=6, label="pets", member_count=4294967295),
            'Category(id=6, label="pets", member_count=4294967295)',
        ),
        (
            lambda: probe.link(id=5, source_type="semantic", source_id=3, link_type="causal", target_type="episode",
                               target_id=7),
            "Link(id=5, semantic:3 -[causal]-> episode:7)",
        ),
        (
            lambda: probe.link(id=-1, source_type="category", source_id=-2, link_type="member_of",
                               target_type="preference", target_id=0),
            "Link(id=-1, category:-2 -[member_of]-> preference:0)",
        ),
        (lambda: tarnu.PyKnowledgeFilter(), "KnowledgeFilter(node_type=None, min_confidence=None, limit=None)"),
        (
            lambda: tarnu.PyKnowledgeFilter("fact", 0.5, 10, "hidden"),
            'KnowledgeFilter(node_type=Some("fact"), min_confidence=Some(0.5), limit=Some(10))',
        ),
        (
            lambda: probe.memory_status(episode_count=1, semantic_node_count=2, preference_count=3,
                                        impression_count=4, link_count=5, embedding_count=6, category_count=7),
            "MemoryStatus(episodes=1, semantic_nodes=2, preferences=3, impressions=4, links=5, embeddings=6, "
            "categories=7)",
        ),
        (
            lambda: probe.purge_report(episodes_deleted=1, nodes_deleted=2, links_deleted=3, embeddings_deleted=4),
            "PurgeReport(episodes_deleted=1, nodes_deleted=2, links_deleted=3, embeddings_deleted=4)",
        ),
        (
            lambda: probe.consolidation_report(episodes_processed=1, nodes_created=2, links_created=3,
                                               categories_assigned=4),
            "ConsolidationReport(episodes_processed=1, nodes_created=2, links_created=3, categories_assigned=4)",
        ),
        (
            lambda: probe.perfuming_report(impressions_stored=1, preferences_crystallized=2, preferences_reinforced=3),
            "PerfumingReport(impressions_stored=1, preferences_crystallized=2, preferences_reinforced=3)",
        ),
        (
            lambda: probe.transformation_report(duplicates_merged=1, links_decayed=2, links_pruned=3,
                                                preferences_decayed=4, categories_split=9),
            "TransformationReport(duplicates_merged=1, links_decayed=2, links_pruned=3)",
        ),
        (
            lambda: probe.forgetting_report(nodes_decayed=1, nodes_archived=2),
            "ForgettingReport(nodes_decayed=1, nodes_archived=2)",
        ),
        (
            lambda: probe.dream_report(consolidation=dict(nodes_created=2), transformation=dict(links_pruned=3),
                                       forgetting=dict(nodes_archived=1)),
            'DreamReport(consolidation="ConsolidationReport(episodes_processed=0, nodes_created=2, links_created=0, '
            'categories_assigned=0)", perfuming=None, transformation="TransformationReport(duplicates_merged=0, '
            'links_decayed=0, links_pruned=3)", forgetting="ForgettingReport(nodes_decayed=0, nodes_archived=1)")',
        ),
        (
            lambda: probe.dream_report(perfuming=dict(impressions_stored=5)),
            'DreamReport(consolidation="ConsolidationReport(episodes_processed=0, nodes_created=0, links_created=0, '
            'categories_assigned=0)", perfuming=..., transformation="TransformationReport(duplicates_merged=0, '
            'links_decayed=0, links_pruned=0)", forgetting="ForgettingReport(nodes_decayed=0, nodes_archived=0)")',
        ),
    ],
)
def test_repr(make, expected):
    assert repr(make()) == expected


@pytest.mark.parametrize(
    "text, shown",
    [
        ("abc", '"abc"'),
        ("back\\slash", '"back\\\\slash"'),
        ("tab\tcr\rnul\0", '"tab\\tcr\\rnul\\0"'),
        ("it's é ß 東 😀", "\"it's é ß 東 😀\""),
        ("bell\x07del\x7f", '"bell\\u{7}del\\u{7f}"'),
        ("zero\u200bwidth nb\u00a0sp", '"zero\\u{200b}width nb\\u{a0}sp"'),
        ("\u0301a\u0301", '"\\u{301}a\u0301"'),  # a combining mark only escaped at the start
        ("\ue000", '"\\u{e000}"'),
    ],
)
def test_repr_quotes_texts(text, shown):
    assert repr(tarnu.PyNewEpisode("c", "user", text, 1)) == f"NewEpisode(role=\"user\", session_id={shown})"
    assert repr(probe.category(label=text)) == f"Category(id=0, label={shown}, member_count=0)"


# Three decimals from the exact 32-bit value: ties (exact in binary) go to the
# even digit, and a value just below or above a decimal tie is not a tie.
@pytest.mark.parametrize(
    "value, shown",
    [
        (0.8, "0.800"),
        (0.0625, "0.062"),
        (0.1875, "0.188"),
        (2.0005, "2.000"),  # held as 2.000499963...
        (0.0005, "0.001"),  # held as 0.000500000023...
        (-0.0, "-0.000"),
        (-0.0001, "-0.000"),
        (1e10, "10000000000.000"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_three_decimals(value, shown):
    assert repr(probe.semantic_node(confidence=value)) == f'SemanticNode(id=0, node_type="fact", confidence={shown})'
    assert repr(probe.impression(valence=value)) == f'Impression(id=0, domain="", valence={shown})'


# Four decimals from the exact 64-bit score.
@pytest.mark.parametrize(
    "value, shown",
    [
        (1.0, "1.0000"),
        (0.03125, "0.0312"),
        (0.96875, "0.9688"),
        (2.00005, "2.0000"),  # held just below the tie
        (0.00015, "0.0001"),  # held just below the tie
        (0.00005, "0.0001"),  # held just above the tie
        (-0.00001, "-0.0000"),
        (123456789.123456, "123456789.1235"),
        (2.0**70, "1180591620717411303424.0000"),
        (math.nan, "NaN"),
        (-math.inf, "-inf"),
    ],
)
def test_four_decimals(value, shown):
    assert repr(probe.scored_memory(score=value)) == f'ScoredMemory(score={shown}, node_type="episode", node_id=0)'


@pytest.mark.parametrize(
    "value, shown",
    [
        (0.5, "0.5"),
        (1, "1.0"),
        (0.1, "0.1"),
        (-2.25, "-2.25"),
        (0.0, "0.0"),
        (0.001, "0.001"),
        (1e-5, "1e-5"),
        (1.5e16, "1.5e16"),
        (1e16, "1e16"),
        (123456.0, "123456.0"),
        (1e39, "inf"),
        (math.nan, "NaN"),
    ],
)
def test_knowledge_filter_min_confidence(value, shown):
    expected = f"KnowledgeFilter(node_type=None, min_confidence=Some({shown}), limit=None)"
    assert repr(tarnu.PyKnowledgeFilter(min_confidence=value)) == expected


# --- Conversions into engine records ------------------------------------------------------


NEW_EPISODE_DEFAULTS = dict(topics=[], mentioned_entities=[], sentiment=0.0, conversation_turn=0,
                            preceding_episode=None, embedding=None)
QUERY_DEFAULTS = dict(session_id=None, since=None, until=None, category_id=None, topics=[], mentioned_entities=[],
                      sentiment=0.0, exclude_terms=[], current_timestamp=None, fusion_weights=None, embedding=None,
                      learn=True)


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, NEW_EPISODE_DEFAULTS),
        (NEW_EPISODE_DEFAULTS, NEW_EPISODE_DEFAULTS),
        (
            dict(topics=("pets", "walks"), mentioned_entities=["Rex"], sentiment=-0.5, conversation_turn=2**32 - 1,
                 preceding_episode=-(2**63), embedding=(1, 0.1, -2.5)),
            dict(topics=["pets", "walks"], mentioned_entities=["Rex"], sentiment=-0.5, conversation_turn=2**32 - 1,
                 preceding_episode=-(2**63), embedding=[1.0, f32(0.1), -2.5]),
        ),
    ],
)
def test_new_episode_conversion(options, expected):
    episode = probe.PyNewEpisode("hello", "assistant", "s", -3, **options)
    assert probe.convert_new_episode(episode) == dict(
        content="hello", role="assistant", session_id="s", timestamp=-3, **expected
    )


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, QUERY_DEFAULTS),
        (QUERY_DEFAULTS, QUERY_DEFAULTS),
        (
            dict(session_id="s1", since=-5, until=-5, category_id=2**63 - 1, topics=["a"], mentioned_entities=("B",),
                 sentiment=0.25, exclude_terms=["x", ""], current_timestamp=7, fusion_weights=[0, 0.1, 2],
                 embedding=[0.5], learn=False),
            dict(session_id="s1", since=-5, until=-5, category_id=2**63 - 1, topics=["a"], mentioned_entities=["B"],
                 sentiment=0.25, exclude_terms=["x", ""], current_timestamp=7, fusion_weights=(0.0, f32(0.1), 2.0),
                 embedding=[0.5], learn=False),
        ),
        (dict(since=3), dict(QUERY_DEFAULTS, since=3)),
        (dict(until=-(2**63)), dict(QUERY_DEFAULTS, until=-(2**63))),
    ],
)
def test_query_conversion(options, expected):
    assert probe.convert_query(probe.PyQuery("what", 0, **options)) == dict(text="what", max_results=0, **expected)


@pytest.mark.parametrize("since, until", [(10, 5), (2**63 - 1, -(2**63)), (0, -1)])
def test_query_until_before_since_is_refused_when_converted(since, until):
    query = probe.PyQuery("what", since=since, until=until)  # each bound alone is fine
    with pytest.raises(ValueError) as raised:
        probe.convert_query(query)
    assert str(raised.value) == f"until ({until}) is before since ({since})"


@pytest.mark.parametrize(
    "fields, expected",
    [
        ((), dict(node_type=None, min_confidence=None, limit=None, category=None)),
        (("concept", 0.3, 2, "pets"), dict(node_type="concept", min_confidence=f32(0.3), limit=2, category="pets")),
    ],
)
def test_knowledge_filter_conversion(fields, expected):
    assert probe.convert_knowledge_filter(probe.PyKnowledgeFilter(*fields)) == expected


@pytest.mark.parametrize(
    "convert, value, message",
    [
        (probe.convert_new_episode, lambda: probe.PyNewEpisode("c", "bot", "s", 1), 'invalid role: "bot"'),
        (probe.convert_new_episode, lambda: probe.PyNewEpisode("c", "Assistant", "s", 1), 'invalid role: "Assistant"'),
        (probe.convert_new_episode, lambda: probe.PyNewEpisode("c", " user", "s", 1), 'invalid role: " user"'),
        (probe.convert_new_episode, lambda: probe.PyNewEpisode("c", "use", "s", 1), 'invalid role: "use"'),
        (probe.convert_new_episode, lambda: probe.PyNewEpisode("c", "a\tb", "s", 1), 'invalid role: "a\\tb"'),
        (probe.convert_knowledge_filter, lambda: probe.PyKnowledgeFilter("Fact"), 'invalid node_type: "Fact"'),
        (probe.convert_knowledge_filter, lambda: probe.PyKnowledgeFilter(""), 'invalid node_type: ""'),
    ],
)
def test_unknown_enumeration_text_is_value_error(convert, value, message):
    obj = value()
    before = repr(obj)
    with pytest.raises(ValueError) as raised:
        convert(obj)
    assert str(raised.value) == message
    assert repr(obj) == before


@pytest.mark.parametrize(
    "convert, value, message",
    [
        (probe.convert_query, "text", "argument 'value': 'str' object cannot be converted to 'PyQuery'"),
        (probe.convert_query, None, "argument 'value': 'NoneType' object cannot be converted to 'PyQuery'"),
        (
            probe.convert_new_episode,
            probe.PyQuery("x"),
            "argument 'value': 'PyQuery' object cannot be converted to 'PyNewEpisode'",
        ),
        (
            probe.convert_knowledge_filter,
            {"node_type": "fact"},
            "argument 'value': 'dict' object cannot be converted to 'PyKnowledgeFilter'",
        ),
    ],
)
def test_conversion_requires_an_instance(convert, value, message):
    with pytest.raises(TypeError) as raised:
        convert(value)
    assert str(raised.value) == message


# --- Reference counts ---------------------------------------------------------------------


def exercise_every_class():
    for name, make in SAMPLES.items():
        obj = make()
        repr(obj)
        for attribute in OUTPUT_CLASSES.get(name) or INPUT_CLASSES[name][0]:
            getattr(obj, attribute)
    query = tarnu.PyQuery("x")
    query.text = "y"
    try:
        query.max_results = -1
    except OverflowError:
        pass
    try:
        tarnu.PyEpisode()
    except TypeError:
        pass
    try:
        probe.convert_new_episode(probe.PyNewEpisode("c", "bot", "s", 1))
    except ValueError:
        pass
    probe.convert_knowledge_filter(probe.PyKnowledgeFilter("fact", 0.5, 1, "c"))


def test_no_python_objects_leak():
    # A leaked reference per call would keep tens of bytes alive per round;
    # the bound leaves room for the interpreter's own caches.
    exercise_every_class()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            exercise_every_class()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, f"{grown} bytes still allocated after 2000 rounds"
