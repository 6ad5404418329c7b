"""The lifecycle methods of Tarnu, the provider slot, and the Python
consolidation provider: how a host object's answers become knowledge, and
what its failures look like.

dream(interaction) calls extract_impressions; detect_contradiction, which no
method of Tarnu calls, and the provider's answers are also reached through
the test probe module.
"""

import gc
import inspect
import os
import sqlite3
import struct
import threading
import weakref
from types import SimpleNamespace

import pytest

import tarnu
import tarnu_values_probe as probe


def f32(value):
    """`value` as the nearest single-precision float, widened back."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def status(memory):
    s = memory.status()
    return (s.episode_count, s.semantic_node_count, s.link_count, s.embedding_count)


def store_turns(memory, count, session="s1"):
    return [
        memory.store_episode(tarnu.PyNewEpisode(f"we walked the dog, turn {i}", "user", session, 1_000 + i))
        for i in range(count)
    ]


class Provider:
    """A host provider whose extract_knowledge answers with `answer(episodes)`
    and remembers what it was given."""

    def __init__(self, answer=lambda episodes: []):
        self.answer = answer
        self.batches = []

    def extract_knowledge(self, episodes):
        self.batches.append(episodes)
        return self.answer(episodes)


def installed(memory, answer):
    provider = Provider(answer)
    memory.set_consolidation_provider(provider)
    return provider


class Bare:
    """An item with no attributes at all."""


# --- The methods as Python sees them -------------------------------------------------------

LIFECYCLE_METHODS = [
    ("consolidate", "(self, /, max_batches=1)", "Run consolidation (episodic -> semantic) using the stored provider."),
    ("transform", "(self, /)", "Run transformation (dedup, decay, prune)."),
    ("forget", "(self, /)", "Run forgetting (decay weak nodes)."),
    ("dream", "(self, /, interaction=None, max_batches=1)", "Run full dream cycle (consolidate + transform + forget)."),
    ("set_consolidation_provider", "(self, /, provider)",
     "Replace the consolidation provider.  Pass a Python object that\n"
     "implements the provider protocol (duck-typed: needs `extract_knowledge`,\n"
     "`extract_impressions`, and `detect_contradiction` methods)."),
]


@pytest.mark.parametrize("name, signature, doc", LIFECYCLE_METHODS, ids=[m[0] for m in LIFECYCLE_METHODS])
def test_signatures_and_docstrings(name, signature, doc):
    method = getattr(tarnu.Tarnu, name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.split("\n\n")[0] == doc


@pytest.mark.parametrize(
    "name, args, message",
    [("transform", 1, "takes 0 positional arguments but 1 was given"),
     ("forget", 1, "takes 0 positional arguments but 1 was given"),
     ("consolidate", 2, "takes from 0 to 1 positional arguments but 2 were given"),
     ("dream", 3, "takes from 0 to 2 positional arguments but 3 were given")],
)
def test_lifecycle_methods_refuse_extra_arguments(memory, name, args, message):
    with pytest.raises(TypeError, match=rf"^Tarnu.{name}\(\) {message}$"):
        getattr(memory, name)(*[None] * args)


@pytest.mark.parametrize(
    "name, report_type",
    [("consolidate", tarnu.PyConsolidationReport), ("transform", tarnu.PyTransformationReport),
     ("forget", tarnu.PyForgettingReport)],
)
def test_lifecycle_on_an_empty_memory_reports_nothing(memory, name, report_type):
    report = getattr(memory, name)()
    assert type(report) is report_type
    counters = [getattr(report, attribute) for attribute in dir(report_type) if not attribute.startswith("_")]
    assert counters and all(counter == 0 for counter in counters)


# --- Consolidation through a provider -------------------------------------------------------


@pytest.mark.parametrize("episodes", [0, 2])
def test_fewer_than_three_episodes_call_no_provider(memory, episodes):
    store_turns(memory, episodes)
    provider = installed(memory, lambda batch: pytest.fail("the provider was called"))
    report = memory.consolidate()
    assert (report.episodes_processed, report.nodes_created, report.links_created, report.categories_assigned) == (
        0, 0, 0, 0)
    assert provider.batches == []
    # Not even a provider without the methods is reached.
    memory.set_consolidation_provider(object())
    assert memory.consolidate().episodes_processed == 0


def test_the_no_op_provider_consolidates_nothing(memory):
    ids = store_turns(memory, 4)
    before = status(memory)
    for _ in range(2):  # the same episodes are offered again
        report = memory.consolidate()
        assert (report.episodes_processed, report.nodes_created, report.links_created) == (4, 0, 0)
        assert [e.id for e in memory.unconsolidated_episodes()] == ids
    assert status(memory) == before


def test_consolidate_stores_the_proposed_knowledge(memory):
    ids = store_turns(memory, 12)

    def answer(batch):
        return [
            SimpleNamespace(content="The user has a dog", node_type="fact", confidence=0.9,
                            source_episodes=[batch[0].id, batch[1].id], embedding=[0.5, 0.25]),
            SimpleNamespace(content="Walks happen by the river", node_type="event", confidence=0.4,
                            source_episodes=(batch[2].id,)),
        ]

    provider = installed(memory, answer)
    before = status(memory)
    report = memory.consolidate()

    batch = provider.batches[0]
    assert type(batch) is list and all(type(e) is tarnu.PyEpisode for e in batch)
    assert [e.id for e in batch] == ids[:10]  # the ten oldest
    assert batch[0].content == "we walked the dog, turn 0" and batch[0].role == "user"
    assert (report.episodes_processed, report.nodes_created, report.links_created, report.categories_assigned) == (
        10, 2, 3, 0)
    nodes = sorted(memory.knowledge(), key=lambda n: n.id)
    assert [(n.content, n.node_type, n.confidence, n.source_episodes) for n in nodes] == [
        ("The user has a dog", "fact", f32(0.9), ids[:2]),
        ("Walks happen by the river", "event", f32(0.4), ids[2:3]),
    ]
    assert status(memory) == (12, 2, before[2] + 3, 1)
    # Only the cited episodes leave the unconsolidated set.
    assert [e.id for e in memory.unconsolidated_episodes()] == ids[3:]
    assert sorted((kind, node) for kind, node, _ in memory.neighbors("semantic", nodes[0].id, 1)) == [
        ("episode", ids[0]), ("episode", ids[1])]


def test_an_empty_answer_leaves_the_batch_unconsolidated(memory):
    ids = store_turns(memory, 5)
    installed(memory, lambda batch: [])
    report = memory.consolidate()
    assert (report.episodes_processed, report.nodes_created, report.links_created) == (5, 0, 0)
    assert [e.id for e in memory.unconsolidated_episodes()] == ids


def test_the_method_is_looked_up_at_every_call(memory):
    store_turns(memory, 13)  # two batches: the turns a provider passes over are not offered again
    provider = installed(memory, lambda batch: [])
    assert memory.consolidate().nodes_created == 0
    provider.extract_knowledge = lambda batch: [SimpleNamespace(content="replaced")]
    assert memory.consolidate().nodes_created == 1


def test_a_list_subclass_is_read_in_order_and_attributes_in_their_order(memory):
    store_turns(memory, 3)
    reads = []

    class Logged:
        def __init__(self, content):
            self.content_text = content

        def __getattr__(self, name):
            reads.append((self.content_text, name))
            if name == "content":
                return self.content_text
            raise AttributeError(name)

    class Answer(list):
        pass

    installed(memory, lambda batch: Answer([Logged("first"), Logged("second")]))
    assert memory.consolidate().nodes_created == 2
    order = ["content", "node_type", "confidence", "source_episodes", "embedding"]
    assert reads == [("first", name) for name in order] + [("second", name) for name in order]


# --- How a knowledge item is read ------------------------------------------------------------

DEFAULTS = {"node_type": "fact", "confidence": 1.0, "source_episodes": [], "embedding": None}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.75


class Failing:
    @property
    def confidence(self):
        raise ValueError("unreadable")

    content = "x"


KNOWLEDGE_ITEMS = [
    ("only content", {}, {}),
    ("node type text", {"node_type": "concept"}, {"node_type": "concept"}),
    ("node type is case-sensitive", {"node_type": "Fact"}, {}),
    ("unknown node type", {"node_type": "opinion"}, {}),
    ("node type not a str", {"node_type": 3}, {}),
    ("confidence float", {"confidence": 0.3}, {"confidence": f32(0.3)}),
    ("confidence int, not clamped", {"confidence": 2}, {"confidence": 2.0}),
    ("confidence negative", {"confidence": -0.5}, {"confidence": -0.5}),
    ("confidence __float__", {"confidence": Floaty()}, {"confidence": 0.75}),
    ("confidence __index__", {"confidence": Index(3)}, {"confidence": 3.0}),
    ("confidence str", {"confidence": "high"}, {}),
    ("confidence None", {"confidence": None}, {}),
    ("sources list", {"source_episodes": [3, 1, 3]}, {"source_episodes": [3, 1, 3]}),
    ("sources tuple", {"source_episodes": (1, 2)}, {"source_episodes": [1, 2]}),
    ("sources range", {"source_episodes": range(4, 6)}, {"source_episodes": [4, 5]}),
    ("sources __index__", {"source_episodes": [Index(7)]}, {"source_episodes": [7]}),
    ("sources 64-bit bounds", {"source_episodes": [-(2**63), 2**63 - 1]}, {"source_episodes": [-(2**63), 2**63 - 1]}),
    ("sources set", {"source_episodes": {1, 2}}, {}),
    ("sources dict", {"source_episodes": {1: 1}}, {}),
    ("sources str", {"source_episodes": "12"}, {}),
    ("sources int", {"source_episodes": 1}, {}),
    ("sources a float empties all", {"source_episodes": [1, 2.0]}, {}),
    ("sources out of range empties all", {"source_episodes": [1, 2**63]}, {}),
    ("sources generator", {"source_episodes": (i for i in [1])}, {}),
    ("embedding list", {"embedding": [0.1, 2, Floaty()]}, {"embedding": [f32(0.1), 2.0, 0.75]}),
    ("embedding tuple", {"embedding": (1.5,)}, {"embedding": [1.5]}),
    ("embedding empty", {"embedding": []}, {"embedding": []}),
    ("embedding None", {"embedding": None}, {}),
    ("embedding with a str", {"embedding": [0.5, "0.5"]}, {}),
    ("embedding with None", {"embedding": [0.5, None]}, {}),
    ("embedding str", {"embedding": "0.5"}, {}),
    ("embedding number", {"embedding": 0.5}, {}),
]


@pytest.mark.parametrize("attributes, expected", [c[1:] for c in KNOWLEDGE_ITEMS], ids=[c[0] for c in KNOWLEDGE_ITEMS])
def test_knowledge_item_attributes_and_defaults(attributes, expected):
    answer = [SimpleNamespace(content="the node", **attributes)]
    [node] = probe.extract_knowledge(Provider(lambda batch: answer), 3)
    assert node == {"content": "the node", **DEFAULTS, **expected}


def test_a_failing_attribute_read_gives_the_default():
    [node] = probe.extract_knowledge(Provider(lambda batch: [Failing()]), 3)
    assert node == {"content": "x", **DEFAULTS}


def test_the_provider_is_called_and_released_from_a_thread_without_the_lock():
    seen = {}

    def answer(batch):
        seen["thread"] = threading.get_ident()
        return [SimpleNamespace(content=e.content, source_episodes=[e.id]) for e in batch]

    provider = Provider(answer)
    gone = weakref.ref(provider)
    nodes = probe.extract_knowledge(provider, 3, True)
    assert [(n["content"], n["source_episodes"]) for n in nodes] == [(f"episode {i}", [i]) for i in (1, 2, 3)]
    assert seen["thread"] != threading.get_ident()
    del provider
    assert gone() is None  # the probe's thread dropped its reference


# --- Batches, the backlog and the turns a provider passes over ------------------------------


def cite_first(batch):
    """Knowledge from the oldest turn of a batch; the rest is passed over."""
    return [SimpleNamespace(content=f"gist of {batch[0].content}", source_episodes=[batch[0].id])]


def test_turns_a_provider_passes_over_do_not_stall_the_next_run(memory):
    ids = store_turns(memory, 13)
    provider = installed(memory, lambda batch: [])
    assert memory.consolidation_backlog() == 13
    assert memory.consolidate().episodes_processed == 10
    # Still unconsolidated, but the next run is offered the turns behind them.
    assert [e.id for e in memory.unconsolidated_episodes()] == ids
    assert memory.consolidation_backlog() == 3
    assert memory.consolidate().episodes_processed == 3
    assert [[e.id for e in batch] for batch in provider.batches] == [ids[:10], ids[10:]]
    assert (memory.consolidation_backlog(), memory.consolidate().episodes_processed) == (0, 0)
    # A passed-over turn that later knowledge cites is consolidated after all.
    later = store_turns(memory, 3, session="s2")
    installed(memory, lambda batch: [SimpleNamespace(content="recalled", source_episodes=[ids[4], batch[0].id])])
    assert memory.consolidate().links_created == 2
    assert sorted(e.id for e in memory.unconsolidated_episodes()) == ids[:4] + ids[5:] + later[1:]


def test_the_stand_in_provider_passes_over_nothing(memory):
    ids = store_turns(memory, 4)
    for _ in range(2):
        assert memory.consolidate(max_batches=None).episodes_processed == 4
    assert memory.dream(max_batches=None).consolidation.episodes_processed == 4
    assert memory.consolidation_backlog() == 4
    provider = installed(memory, lambda batch: [])
    memory.consolidate()
    assert [e.id for e in provider.batches[0]] == ids


def test_max_batches_none_drains_a_backlog(memory):
    memory.store_episodes([tarnu.PyNewEpisode(f"turn {i}", "user", f"s{i // 50}", 1_000 + i) for i in range(1_000)])
    provider = installed(memory, cite_first)
    report = memory.consolidate(max_batches=None)
    assert (report.episodes_processed, report.nodes_created, report.links_created) == (1_000, 100, 100)
    assert len(provider.batches) == 100
    assert memory.consolidation_backlog() == 0
    assert len(memory.unconsolidated_episodes()) == 900  # passed over, listed all the same


@pytest.mark.parametrize("batches, processed", [(0, 0), (1, 10), (3, 30)])
def test_max_batches_bounds_a_run(memory, batches, processed):
    store_turns(memory, 45)
    installed(memory, cite_first)
    dreamt = memory.dream(max_batches=batches)
    assert (dreamt.consolidation.episodes_processed, dreamt.consolidation.nodes_created) == (processed, batches)
    assert memory.consolidation_backlog() == 45 - processed


@pytest.mark.parametrize("name", ["consolidate", "dream"])
@pytest.mark.parametrize("interruption", [KeyboardInterrupt(), ValueError("model offline")], ids=["interrupt", "error"])
def test_an_interrupted_run_keeps_the_batches_before_it(memory, name, interruption):
    store_turns(memory, 50)

    def answer(batch):
        if len(provider.batches) == 3:
            raise interruption
        return cite_first(batch)

    provider = installed(memory, answer)
    expected = type(interruption) if isinstance(interruption, KeyboardInterrupt) else RuntimeError
    with pytest.raises(expected) as raised:
        getattr(memory, name)(max_batches=None)
    if expected is RuntimeError:
        assert str(raised.value) == "provider error: ValueError: model offline"
    else:
        assert raised.value is interruption
    assert memory.status().semantic_node_count == 2
    assert memory.consolidation_backlog() == 30
    provider.answer = cite_first  # the memory goes on where it stopped
    assert memory.consolidate(max_batches=None).episodes_processed == 30


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**32, OverflowError), ("1", TypeError)])
def test_max_batches_must_be_an_unsigned_32_bit_int_or_none(memory, value, error):
    with pytest.raises(error):
        memory.consolidate(max_batches=value)
    with pytest.raises(error):
        memory.dream(max_batches=value)


# --- Failures of the provider -----------------------------------------------------------------


class Outer:
    class NestedError(Exception):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


def raising(error):
    def answer(batch):
        raise error

    return answer


PROVIDER_FAILURES = [
    ("tuple", lambda b: (SimpleNamespace(content="x"),), "'tuple' object cannot be converted to 'PyList'"),
    ("None", lambda b: None, "'NoneType' object cannot be converted to 'PyList'"),
    ("generator", lambda b: (x for x in []), "'generator' object cannot be converted to 'PyList'"),
    ("dict items", lambda b: [{"content": "x"}], "AttributeError: 'dict' object has no attribute 'content'"),
    ("no content", lambda b: [Bare()], "AttributeError: 'Bare' object has no attribute 'content'"),
    ("int content", lambda b: [SimpleNamespace(content=5)],
     "TypeError: 'int' object cannot be converted to 'PyString'"),
    ("None content", lambda b: [SimpleNamespace(content=None)],
     "TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    ("second item bad", lambda b: [SimpleNamespace(content="fine"), Bare()],
     "AttributeError: 'Bare' object has no attribute 'content'"),
    ("raises", raising(ValueError("boom")), "ValueError: boom"),
    ("qualified type name", raising(Outer.NestedError("deep")), "Outer.NestedError: deep"),
    ("str() fails", raising(Unprintable()), "Unprintable: <exception str() failed>"),
]


@pytest.mark.parametrize("answer, message", [c[1:] for c in PROVIDER_FAILURES], ids=[c[0] for c in PROVIDER_FAILURES])
def test_provider_failures_end_the_run_and_change_nothing(memory, answer, message):
    ids = store_turns(memory, 4)
    installed(memory, answer)
    before = status(memory)
    with pytest.raises(RuntimeError) as raised:
        memory.consolidate()
    assert str(raised.value) == "provider error: " + message
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    assert status(memory) == before
    assert [e.id for e in memory.unconsolidated_episodes()] == ids
    installed(memory, lambda batch: [SimpleNamespace(content="x", source_episodes=[batch[0].id])])
    assert memory.consolidate().nodes_created == 1  # the memory stays usable


@pytest.mark.parametrize(
    "provider, message",
    [
        (object(), "AttributeError: 'object' object has no attribute 'extract_knowledge'"),
        (SimpleNamespace(extract_knowledge=5), "TypeError: 'int' object is not callable"),
        (SimpleNamespace(extract_knowledge=lambda: []), "TypeError: <lambda>() takes 0 positional arguments but 1 "
                                                         "was given"),
    ],
    ids=["no method", "not callable", "wrong arity"],
)
def test_an_unusable_provider_object_fails_when_reached(memory, provider, message):
    assert memory.set_consolidation_provider(provider) is None
    store_turns(memory, 3)
    with pytest.raises(RuntimeError, match="^provider error: ") as raised:
        memory.consolidate()
    assert str(raised.value) == "provider error: " + message


def test_dream_stops_at_a_failing_consolidation(memory):
    store_turns(memory, 3)
    installed(memory, raising(ValueError("boom")))
    before = status(memory)
    with pytest.raises(RuntimeError, match="^provider error: ValueError: boom$"):
        memory.dream()
    assert status(memory) == before


def test_a_failing_store_undoes_the_whole_run(db_path):
    memory = tarnu.Tarnu(db_path)
    ids = store_turns(memory, 4)
    # Another program's trigger refuses the causal link to the third episode,
    # so the run fails after its first node and links are already written.
    sql = sqlite3.connect(db_path, isolation_level=None)
    sql.execute(
        f"CREATE TRIGGER refuse BEFORE INSERT ON links WHEN NEW.link_type = 'causal' AND NEW.target_id = {ids[2]} "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    sql.close()
    installed(memory, lambda batch: [SimpleNamespace(content="first", source_episodes=ids[:2]),
                                     SimpleNamespace(content="second", source_episodes=ids[2:3])])
    before = status(memory)
    with pytest.raises(RuntimeError, match="^database error in : refused$"):
        memory.consolidate()
    assert status(memory) == before
    assert [e.id for e in memory.unconsolidated_episodes()] == ids


# --- Using the memory from inside the provider ----------------------------------------------


@pytest.mark.parametrize("escape", [False, True], ids=["caught", "escapes"])
def test_replacing_the_provider_from_inside_is_refused(memory, escape):
    store_turns(memory, 13)
    replacement = Provider()
    refusals = []

    def answer(batch):
        try:
            memory.set_consolidation_provider(replacement)
        except RuntimeError as error:
            refusals.append(str(error))
            if escape and len(refusals) == 1:
                raise
        return []

    first = installed(memory, answer)
    if escape:
        with pytest.raises(RuntimeError) as raised:
            memory.consolidate()
        assert str(raised.value) == "provider error: RuntimeError: Already borrowed"
    else:
        memory.consolidate()
    assert refusals == ["Already borrowed"]
    memory.consolidate()  # the installed provider stayed
    assert (len(first.batches), replacement.batches) == (2, [])


def test_methods_work_from_inside_the_provider_and_their_writes_commit_on_their_own(memory):
    """The provider runs with no transaction open: what it reads is committed
    and what it writes stays, even when the run then fails."""
    ids = store_turns(memory, 4)
    seen = {}

    def answer(batch):
        seen["unconsolidated"] = [e.id for e in memory.unconsolidated_episodes()]
        seen["session"] = len(memory.episodes_by_session("s1"))
        seen["knowledge"] = memory.knowledge()
        # A query strengthens what it returns and links results retrieved
        # together, in a transaction of its own.
        seen["links_before"] = memory.status().link_count
        seen["results"] = len(memory.query(tarnu.PyQuery("dog", 4)))
        seen["links_after"] = memory.status().link_count
        if seen.get("fail"):
            raise ValueError("after the query")
        return []

    installed(memory, answer)
    seen["fail"] = True
    with pytest.raises(RuntimeError, match="after the query"):
        memory.consolidate()
    assert seen["links_after"] > seen["links_before"]
    assert status(memory)[2] == seen["links_after"]  # the query's links stayed
    assert seen["unconsolidated"] == ids and seen["session"] == 4 and seen["knowledge"] == []


WRITERS = [
    # call, turns left unconsolidated by the run around it, nodes it wrote
    ("store_episode", lambda m: m.store_episode(tarnu.PyNewEpisode("inside", "user", "s1", 5)), 1, 1),
    # The batch is purged under the provider: the run writes nothing.
    ("purge_by_age", lambda m: m.purge_by_age(10**9), 0, 0),
    ("transform", lambda m: m.transform(), 0, 1),
    ("forget", lambda m: m.forget(), 0, 1),
]


@pytest.mark.parametrize("call, left, nodes", [c[1:] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_a_writer_called_from_inside_the_provider_commits_and_the_run_goes_on(memory, call, left, nodes):
    ids = store_turns(memory, 3)

    def answer(batch):
        call(memory)
        return [SimpleNamespace(content="kept", source_episodes=ids)]

    installed(memory, answer)
    report = memory.consolidate()
    assert (report.episodes_processed, report.nodes_created) == (3 * nodes, nodes)
    assert status(memory)[1] == nodes
    assert len(memory.unconsolidated_episodes()) == left


@pytest.mark.parametrize("name", ["consolidate", "dream"])
def test_a_provider_cannot_start_another_run_of_its_memory(memory, name):
    ids = store_turns(memory, 3)
    errors = []

    def answer(batch):
        try:
            getattr(memory, name)()
        except RuntimeError as error:
            errors.append(str(error))
        return [SimpleNamespace(content="kept", source_episodes=ids)]

    installed(memory, answer)
    report = memory.consolidate()
    assert errors == ["invalid input: the consolidation provider of this memory is running: it cannot start "
                      "another consolidation or dream"]
    # The refused call changed nothing; the run around it went on and committed.
    assert report.nodes_created == 1
    assert status(memory)[:2] == (3, 1)
    assert memory.unconsolidated_episodes() == []


# --- The provider slot --------------------------------------------------------------------------


def test_a_replaced_provider_is_no_longer_called_nor_referenced(memory):
    store_turns(memory, 3)
    first, second = Provider(), Provider()
    memory.set_consolidation_provider(first)
    memory.set_consolidation_provider(second)
    first_ref = weakref.ref(first)
    del first
    assert first_ref() is None
    memory.consolidate()
    assert len(second.batches) == 1


def test_setting_the_provider_from_another_thread_is_refused(memory):
    store_turns(memory, 3)
    kept = installed(memory, lambda batch: [])
    outcome = {}

    def elsewhere():
        try:
            memory.set_consolidation_provider(Provider())
        except BaseException as error:  # noqa: B902 - it must not be an Exception
            outcome["error"] = error

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join()
    assert not isinstance(outcome["error"], Exception)
    memory.consolidate()
    assert len(kept.batches) == 1


def test_a_provider_holding_its_memory_is_collected_and_the_database_closed(db_path):
    gc.collect()
    gc.disable()
    try:
        memory = tarnu.Tarnu(db_path)
        store_turns(memory, 1)
        provider = Provider()
        provider.memory = memory
        memory.set_consolidation_provider(provider)
        provider_ref = weakref.ref(provider)
        del memory, provider
        assert provider_ref() is not None  # a cycle: reference counting alone keeps both
        assert os.path.exists(db_path + "-wal")
        gc.collect()
        assert provider_ref() is None
        # The last connection to close checkpoints the log and removes it.
        assert not os.path.exists(db_path + "-wal")
    finally:
        gc.enable()
    assert tarnu.Tarnu(db_path).status().episode_count == 1


def test_dropping_the_memory_closes_the_database_before_releasing_the_provider(db_path):
    wal_when_released = []

    class Watching(Provider):
        def __del__(self):
            wal_when_released.append(os.path.exists(db_path + "-wal"))

    memory = tarnu.Tarnu(db_path)
    store_turns(memory, 1)
    memory.set_consolidation_provider(Watching())
    assert os.path.exists(db_path + "-wal")
    del memory
    assert wal_when_released == [False]


# --- The dream ------------------------------------------------------------------------------------


def test_dream_runs_every_stage_without_perfuming(memory):
    ids = store_turns(memory, 3)
    installed(memory, lambda batch: [SimpleNamespace(content="The user has a dog", source_episodes=ids)])
    report = memory.dream()
    assert type(report) is tarnu.PyDreamReport
    assert report.perfuming is None
    assert "perfuming=None" in repr(report)
    assert (report.consolidation.episodes_processed, report.consolidation.nodes_created) == (3, 1)
    assert type(report.transformation) is tarnu.PyTransformationReport
    assert type(report.forgetting) is tarnu.PyForgettingReport
    assert memory.unconsolidated_episodes() == []


def test_dream_without_an_interaction_never_asks_for_impressions(memory):
    store_turns(memory, 3)
    provider = installed(memory, lambda batch: [])
    provider.extract_impressions = lambda interaction: pytest.fail("impressions were asked for")
    memory.dream()
    assert len(provider.batches) == 1


def test_fifty_dreams_over_a_growing_memory_never_fail_nor_repeat_a_turn(memory):
    """Turns keep arriving between dreams; the provider distils one piece of
    knowledge per turn, on a few topics and with duplicates, and a gist that
    cites the whole batch. Categories emerge, merge and split as they will."""
    topics = 6

    def knowledge(batch):
        items = []
        for episode in batch:
            vector = [0.0] * 12
            vector[episode.id % topics] = 1.0
            vector[topics + episode.id % 5] = 0.3 + 0.1 * (episode.id % 3)
            items.append(SimpleNamespace(content=f"fact from {episode.content}", source_episodes=[episode.id],
                                         embedding=vector))
        items.append(SimpleNamespace(content="gist", node_type="event", source_episodes=[e.id for e in batch]))
        return items

    provider = installed(memory, knowledge)
    turn = 0
    for _ in range(50):
        for _ in range(12):
            memory.store_episode(tarnu.PyNewEpisode(f"turn {turn}", "user", f"s{turn // 40}", 1_000 + turn))
            turn += 1
        memory.dream()
    offered = [episode.id for batch in provider.batches for episode in batch]
    assert len(offered) == len(set(offered)) == 500
    assert memory.categories()


# --- Perfuming through a dream ----------------------------------------------------------------


class OneImpression:
    """A provider whose every interaction leaves one impression of its text."""

    def __init__(self):
        self.interactions = []

    def extract_knowledge(self, batch):
        return []

    def extract_impressions(self, interaction):
        self.interactions.append(interaction)
        return [SimpleNamespace(domain="food", observation=interaction.text, valence=0.5)]


def test_five_interactions_in_one_domain_crystallise_a_preference(memory):
    provider = OneImpression()
    memory.set_consolidation_provider(provider)
    texts = ["likes spicy food", "asked for chili", "wants hot sauce", "orders vindaloo", "prefers spicy dishes"]
    reports = [memory.dream(tarnu.PyInteraction(text, "user", "s1", 100 + i)).perfuming for i, text in enumerate(texts)]
    assert [(r.impressions_stored, r.preferences_crystallized) for r in reports] == [(1, 0)] * 4 + [(1, 1)]
    assert [i.text for i in provider.interactions] == texts
    [preference] = memory.preferences()
    assert (preference.domain, preference.preference, preference.confidence) == ("food", texts[-1], 0.25)
    assert [p.id for p in memory.preferences("food")] == [preference.id]
    assert [i.observation for i in memory.impressions()] == texts[::-1]
    # A query finds it by its words, shown as its domain and text.
    found = [(r.node_type, r.node_id, r.content) for r in memory.query(tarnu.PyQuery("spicy dishes", max_results=3))]
    assert found[0] == ("preference", preference.id, "preference: food: prefers spicy dishes")
    # A sixth reinforces it.
    assert memory.dream(interaction=tarnu.PyInteraction("more spice", "user", "s1", 200)).perfuming.preferences_reinforced == 1


@pytest.mark.parametrize("role", ["bot", "User"])
def test_an_interaction_with_an_unknown_role_is_refused_before_anything_runs(memory, role):
    provider = OneImpression()
    memory.set_consolidation_provider(provider)
    with pytest.raises(ValueError, match=rf'^invalid role: "{role}"$'):
        memory.dream(tarnu.PyInteraction("hi", role, "s1", 1))
    with pytest.raises(TypeError, match=r"^argument 'interaction': 'str' object cannot be converted to 'PyInteraction'$"):
        memory.dream("hi")
    assert provider.interactions == [] and memory.status().impression_count == 0


# --- Impressions and contradictions (through the probe) --------------------------------------------


class Impressions:
    def __init__(self, answer):
        self.answer = answer
        self.given = []

    def extract_impressions(self, interaction):
        self.given.append(interaction)
        return self.answer


def test_the_provider_receives_the_interaction():
    provider = Impressions([])
    assert probe.extract_impressions(provider) == []
    [interaction] = provider.given
    assert type(interaction).__name__ == "PyInteraction"
    assert (interaction.text, interaction.role, interaction.session_id, interaction.timestamp) == (
        "hello", "assistant", "s1", 42)


IMPRESSION_ITEMS = [
    ("all given", {"domain": "food", "valence": -0.25}, {"domain": "food", "valence": -0.25}),
    ("only observation", {}, {}),
    ("domain not a str", {"domain": 5}, {}),
    ("valence int", {"valence": 1}, {"valence": 1.0}),
    ("valence narrowed", {"valence": 0.1}, {"valence": f32(0.1)}),
    ("valence str", {"valence": "0.5"}, {}),
]


@pytest.mark.parametrize("attributes, expected", [c[1:] for c in IMPRESSION_ITEMS], ids=[c[0] for c in IMPRESSION_ITEMS])
def test_impression_item_attributes_and_defaults(attributes, expected):
    item = SimpleNamespace(observation="likes tea", **attributes)
    assert probe.extract_impressions(Impressions([item])) == [
        {"domain": "general", "observation": "likes tea", "valence": 0.0, **expected}]


@pytest.mark.parametrize(
    "provider, message",
    [
        (Impressions((SimpleNamespace(observation="x"),)), "'tuple' object cannot be converted to 'PyList'"),
        (Impressions([SimpleNamespace(observation="x"), Bare()]),
         "AttributeError: 'Bare' object has no attribute 'observation'"),
        (Impressions([SimpleNamespace(observation=b"x")]),
         "TypeError: 'bytes' object cannot be converted to 'PyString'"),
        (object(), "AttributeError: 'object' object has no attribute 'extract_impressions'"),
    ],
    ids=["tuple", "no observation", "bytes observation", "no method"],
)
def test_impression_failures(provider, message):
    with pytest.raises(RuntimeError) as raised:
        probe.extract_impressions(provider)
    assert str(raised.value) == "provider error: " + message


class Contradictions:
    def __init__(self, answer):
        self.answer = answer
        self.given = []

    def detect_contradiction(self, a, b):
        self.given.append((a, b))
        return self.answer


def numpy_like(name, module="numpy", result=True):
    """An object of a class named `name` in `module`, whose __bool__ gives `result`."""

    def to_bool(self):
        if isinstance(result, Exception):
            raise result
        return result

    return type(name, (), {"__module__": module, "__bool__": to_bool})()


def test_the_provider_receives_both_nodes():
    provider = Contradictions(False)
    assert probe.detect_contradiction(provider) is False
    [(a, b)] = provider.given
    assert (type(a).__name__, a.id, a.content, b.id, b.content) == (
        "PySemanticNode", 1, "the sky is blue", 2, "the sky is green")


CONTRADICTION_ANSWERS = [
    ("True", True, True),
    ("False", False, False),
    ("numpy 1 bool_", numpy_like("bool_"), True),
    ("numpy 2 bool", numpy_like("bool", result=False), False),
    ("int", 1, "TypeError: 'int' object cannot be converted to 'PyBool'"),
    ("None", None, "TypeError: 'NoneType' object cannot be converted to 'PyBool'"),
    ("bool_ elsewhere", numpy_like("bool_", module="other"), "TypeError: 'bool_' object cannot be converted to 'PyBool'"),
    ("numpy __bool__ not a bool", numpy_like("bool_", result=1),
     "TypeError: 'int' object cannot be converted to 'PyBool'"),
    ("numpy __bool__ raises", numpy_like("bool_", result=ValueError("ambiguous")), "ValueError: ambiguous"),
]


@pytest.mark.parametrize("answer, expected", [c[1:] for c in CONTRADICTION_ANSWERS],
                         ids=[c[0] for c in CONTRADICTION_ANSWERS])
def test_contradiction_answers(answer, expected):
    provider = Contradictions(answer)
    if isinstance(expected, bool):
        assert probe.detect_contradiction(provider) is expected
    else:
        with pytest.raises(RuntimeError) as raised:
            probe.detect_contradiction(provider)
        assert str(raised.value) == "provider error: " + expected


def test_a_real_numpy_bool_is_accepted():
    numpy = pytest.importorskip("numpy")
    assert probe.detect_contradiction(Contradictions(numpy.bool_(True))) is True
