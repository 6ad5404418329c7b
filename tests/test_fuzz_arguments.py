"""Every method of Tarnu and every value class, called with arbitrary arguments.

For each call the oracle predicts the outcome from the documented rules alone:
the argument binding (the method's text signature), then each argument's
conversion left to right (TypeError for a wrong type, OverflowError beyond a
range, UnicodeEncodeError, a ValueError, for a text with a lone surrogate,
ValueError for an unknown role, node type or node kind, and whatever a
caller's own __index__ or __float__ raised), then the engine's validation
(RuntimeError with the engine's message). Anything else - another exception,
a SystemError, a wrong result type, a crash - fails the test.
"""

import gc
import inspect
import math
import os
import warnings

import pytest
from hypothesis import assume, given, note, settings
from hypothesis import strategies as st

import tarnu
from fuzz_values import (BOOL, EMBEDDING, EPISODE_LIST, F32_KIND, FUSION_WEIGHTS, I64_KIND, INTERACTION, KNOWLEDGE_FILTER,
                         NEW_EPISODE, NODE_KINDS, OBJECT, ROLES, SEMANTIC_TYPES, SENTIMENT, STR, TEXT_LIMIT, TEXT_LIST,
                         U32_KIND, U64_KIND, any_value, f32, floats, instance_of, has_surrogate, integers, is_blank,
                         is_engine_error, optional, quoted, scaled, texts, utf8_size, valid_texts)

# The parameters of every method, each with the kind its documentation gives.
METHODS = {
    "rekey": [("new_key", STR)],
    "store_episode": [("episode", NEW_EPISODE)],
    "query": [("q", instance_of(tarnu.PyQuery))],
    "preferences": [("domain", optional(STR))],
    "knowledge": [("filter", optional(KNOWLEDGE_FILTER))],
    "categories": [("min_stability", optional(F32_KIND))],
    "subcategories": [("parent_id", I64_KIND)],
    "node_category": [("node_id", I64_KIND)],
    "neighbors": [("node_type", STR), ("node_id", I64_KIND), ("depth", optional(U32_KIND))],
    "strongest_link": [],
    "links": [("limit", optional(U32_KIND))],
    "node_content": [("node_type", STR), ("node_id", I64_KIND)],
    "knowledge_breakdown": [],
    "episodes_by_session": [("session_id", STR)],
    "episode": [("episode_id", I64_KIND)],
    "unconsolidated_episodes": [("limit", optional(U32_KIND))],
    "status": [],
    "consolidate": [("max_batches", optional(U32_KIND))],
    "transform": [],
    "forget": [],
    "dream": [("interaction", optional(INTERACTION)), ("max_batches", optional(U32_KIND))],
    "purge_by_age": [("older_than", I64_KIND)],
    "purge_by_weakness": [("_below_strength", F32_KIND)],
    "set_consolidation_provider": [("provider", OBJECT)],
    "store_episodes": [("episodes", EPISODE_LIST)],
    "set_embedding_provider": [("provider", OBJECT)],
    "set_vector_cache_budget": [("max_bytes", U64_KIND)],
    "reembed": [("batch_size", U32_KIND), ("progress", OBJECT)],
    "consolidation_backlog": [],
    "impressions": [("domain", optional(STR)), ("limit", optional(U32_KIND))],
    "knowledge_sources": [("node_id", I64_KIND)],
    "knowledge_history": [("node_id", I64_KIND)],
    "delete_episode": [("episode_id", I64_KIND)],
    "delete_session": [("session_id", STR)],
    "close": [],
    "__enter__": [],
    "__exit__": [("_exc_type", OBJECT), ("_exc_val", OBJECT), ("_exc_tb", OBJECT)],
}

# What each method returns when it succeeds.
RETURNS = {
    "rekey": type(None),
    "store_episode": int,
    "query": list,
    "preferences": list,
    "knowledge": list,
    "categories": list,
    "subcategories": list,
    "node_category": (tarnu.PyCategory, type(None)),
    "neighbors": list,
    "strongest_link": (tuple, type(None)),
    "links": list,
    "node_content": (str, type(None)),
    "knowledge_breakdown": dict,
    "episodes_by_session": list,
    "episode": (tarnu.PyEpisode, type(None)),
    "unconsolidated_episodes": list,
    "status": tarnu.PyMemoryStatus,
    "consolidate": tarnu.PyConsolidationReport,
    "transform": tarnu.PyTransformationReport,
    "forget": tarnu.PyForgettingReport,
    "dream": tarnu.PyDreamReport,
    "purge_by_age": tarnu.PyPurgeReport,
    "purge_by_weakness": tarnu.PyPurgeReport,
    "set_consolidation_provider": type(None),
    "store_episodes": list,
    "set_embedding_provider": type(None),
    "set_vector_cache_budget": type(None),
    "reembed": dict,
    "consolidation_backlog": int,
    "impressions": list,
    "knowledge_sources": list,
    "knowledge_history": list,
    "delete_episode": tarnu.PyPurgeReport,
    "delete_session": tarnu.PyPurgeReport,
    "close": type(None),
    "__enter__": tarnu.Tarnu,
    "__exit__": bool,
}

# The input value classes: constructor parameters and attribute kinds.
INPUT_CLASSES = {
    tarnu.PyNewEpisode: [("content", STR), ("role", STR), ("session_id", STR), ("timestamp", I64_KIND),
                         ("topics", TEXT_LIST), ("mentioned_entities", TEXT_LIST), ("sentiment", SENTIMENT),
                         ("conversation_turn", U32_KIND), ("preceding_episode", optional(I64_KIND)),
                         ("embedding", optional(EMBEDDING))],
    tarnu.PyQuery: [("text", STR), ("max_results", U64_KIND), ("session_id", optional(STR)),
                    ("since", optional(I64_KIND)), ("until", optional(I64_KIND)), ("category_id", optional(I64_KIND)),
                    ("topics", TEXT_LIST), ("mentioned_entities", TEXT_LIST), ("sentiment", SENTIMENT),
                    ("exclude_terms", TEXT_LIST), ("current_timestamp", optional(I64_KIND)),
                    ("fusion_weights", optional(FUSION_WEIGHTS)), ("embedding", optional(EMBEDDING)), ("learn", BOOL),
                    ("include_superseded", BOOL)],
    tarnu.PyInteraction: [("text", STR), ("role", STR), ("session_id", STR), ("timestamp", I64_KIND)],
    tarnu.PyKnowledgeFilter: [("node_type", optional(STR)), ("min_confidence", optional(F32_KIND)),
                              ("limit", optional(U64_KIND)), ("category", optional(STR))],
}
OUTPUT_CLASSES = [getattr(tarnu, name) for name in tarnu.__all__
                  if name not in ("Tarnu", "WrongKeyError") and getattr(tarnu, name) not in INPUT_CLASSES]


# Methods that write, read or judge the file at the path they are given:
# drawn arguments would put files anywhere, so tests/test_backup.py,
# tests/test_export.py and tests/test_output_paths.py check their arguments
# instead.
FILE_METHODS = {"backup", "export", "import_file", "check_output_path"}


def test_the_tables_cover_every_method_and_class():
    public = {name for name, value in vars(tarnu.Tarnu).items()
              if callable(value) or isinstance(value, staticmethod)} - {"__new__", "__init__"}
    public -= {name for name in public if name.startswith("__") and name not in ("__enter__", "__exit__")}
    assert public - {"in_memory", "open_encrypted"} - FILE_METHODS == set(METHODS)
    assert len(INPUT_CLASSES) + len(OUTPUT_CLASSES) == 18


# --- Drawing a call ------------------------------------------------------------------------


def value_for(kind):
    """Mostly values of the right kind, often values of any kind at all."""
    right = {
        "str": valid_texts,
        "i64": integers,
        "u32": integers,
        "u64": integers,
        "f32": floats,
        "object": any_value,
        "PyNewEpisode": new_episodes(),
        "PyQuery": queries(),
        "PyKnowledgeFilter": knowledge_filters(),
        "PyInteraction": st.builds(tarnu.PyInteraction, valid_texts, st.one_of(st.sampled_from(ROLES), valid_texts),
                                   valid_texts, st.integers(*(-(2**63), 2**63 - 1))),
        "list of PyNewEpisode": st.lists(new_episodes(), max_size=4),
        "bool": st.booleans(),
        "sentiment": floats,
        "list of str": st.one_of(st.lists(valid_texts, max_size=3), st.lists(valid_texts, max_size=3).map(tuple)),
        "embedding": st.lists(floats, max_size=4),
        "fusion weights": st.one_of(st.tuples(weights, weights, weights), st.lists(floats, max_size=4)),
    }
    name = kind.name.removeprefix("optional ")
    choices = [right[name], any_value]
    if kind.name.startswith("optional"):
        choices.append(st.none())
    return st.one_of(*choices)


weights = st.floats(min_value=0.0, max_value=10.0)
finite_vectors = st.lists(st.floats(-10.0, 10.0), min_size=1, max_size=3)


def new_episodes():
    """Turns that may follow one of the small memory's two turns, or a turn
    that is not stored, and may bring a vector of their own."""
    return st.builds(tarnu.PyNewEpisode, valid_texts, st.one_of(st.sampled_from(ROLES), valid_texts),
                     st.one_of(st.sampled_from(["s1", "s2"]), valid_texts), st.integers(*(-(2**63), 2**63 - 1)),
                     preceding_episode=st.one_of(st.none(), st.sampled_from([1, 2, 3, 9, -1])),
                     embedding=st.one_of(st.none(), finite_vectors))


def queries():
    """Queries whose time window may be empty, with or without a vector."""
    bounds = st.one_of(st.none(), st.integers(-5, 5))
    return st.builds(tarnu.PyQuery, valid_texts, st.integers(0, 20), since=bounds, until=bounds,
                     embedding=st.one_of(st.none(), finite_vectors),
                     fusion_weights=st.one_of(st.none(), st.tuples(weights, weights, weights)),
                     learn=st.booleans())


def knowledge_filters():
    return st.builds(tarnu.PyKnowledgeFilter, st.one_of(st.none(), st.sampled_from(SEMANTIC_TYPES), valid_texts),
                     st.one_of(st.none(), floats), st.one_of(st.none(), st.integers(0, 2**64 - 1)),
                     st.one_of(st.none(), valid_texts))


@st.composite
def calls(draw, params):
    """(args, kwargs) for a signature: a random split into positional and
    keyword arguments, sometimes one too many, one missing or a bogus keyword."""
    values = [draw(value_for(kind)) for _, kind in params]
    split = draw(st.integers(0, len(params)))
    args = values[:split]
    kwargs = {name: value for (name, _), value in zip(params[split:], values[split:])}
    mischief = draw(st.sampled_from(["none"] * 6 + ["extra", "drop", "bogus", "repeat"]))
    if mischief == "extra":
        args.append(draw(any_value))
    elif mischief == "drop" and kwargs:
        kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
    elif mischief == "bogus":
        kwargs["bogus"] = 1
    elif mischief == "repeat" and args:
        kwargs[params[0][0]] = args[0]
    return args, kwargs


def predicted(function, params, args, kwargs):
    """The exception type that binding and converting must raise, or (None,
    converted arguments by name)."""
    try:
        bound = inspect.signature(function).bind(*args, **kwargs)
    except TypeError:
        return TypeError, None
    bound.apply_defaults()
    converted = {}
    for name, kind in params:
        error, value = kind.expect(bound.arguments[name])
        if error:
            return error, None
        converted[name] = value
    return None, converted


def engine_outcome(name, a):
    """What the engine must answer for converted arguments on a small memory
    with two stored turns: an exception type and the message's start, or None
    for success."""
    if name == "rekey":  # the memory is not encrypted
        return RuntimeError, "database error in : "
    if name == "set_embedding_provider":
        model = getattr(a["provider"], "name", None)
        if model is not None and not isinstance(model, str):
            return TypeError, "the embedding provider's name must be a str"
    if name == "reembed":  # the memory has no embedding provider
        if a["progress"] is not None and not callable(a["progress"]):
            return TypeError, "argument 'progress': "
        return RuntimeError, "invalid input: reembed needs an embedding provider"
    if name in ("neighbors", "node_content") and a["node_type"] not in NODE_KINDS:
        return ValueError, "invalid node type: " + quoted(a["node_type"])
    if name == "query":
        since, until = a["q"].since, a["q"].until
        if since is not None and until is not None and until < since:
            return ValueError, f"until ({until}) is before since ({since})"
        text, limit = a["q"].text, a["q"].max_results
        if is_blank(text):
            return RuntimeError, "invalid input: query text must not be empty"
        if limit == 0:
            return RuntimeError, "invalid input: max_results must be greater than 0"
        if utf8_size(text) > TEXT_LIMIT:
            return RuntimeError, f"invalid input: query text exceeds 100KB limit ({utf8_size(text)} bytes)"
    if name in ("store_episode", "store_episodes"):
        episodes = [a["episode"]] if name == "store_episode" else a["episodes"]
        for i, e in enumerate(episodes):
            where = "" if name == "store_episode" else f"episodes[{i}]: "
            if is_blank(e.content):
                return RuntimeError, f"invalid input: {where}episode content must not be empty"
            if is_blank(e.session_id):
                return RuntimeError, f"invalid input: {where}session_id must not be empty"
            if utf8_size(e.content) > TEXT_LIMIT:
                size = utf8_size(e.content)
                return RuntimeError, f"invalid input: {where}episode content exceeds 100KB limit ({size} bytes)"
        # Then, as each is stored, the turn it follows must be stored: the
        # small memory's two, or one stored before it in the same list.
        for i, e in enumerate(episodes):
            where = "" if name == "store_episode" else f"episodes[{i}]: "
            preceding = e.preceding_episode
            if preceding is not None and not 1 <= preceding <= 2 + i:
                return RuntimeError, f"invalid input: {where}preceding_episode {preceding} is no stored episode"
    return None


def small_memory():
    memory = tarnu.Tarnu.in_memory()
    memory.store_episode(tarnu.PyNewEpisode("I walked the dog by the river", "user", "s1", 1_000))
    memory.store_episode(tarnu.PyNewEpisode("The dog loves the river", "assistant", "s1", 1_060))
    return memory


@pytest.mark.parametrize("name", sorted(METHODS))
def test_every_method_raises_only_what_it_documents(name):
    params = METHODS[name]

    @given(call=calls(params))
    def check(call):
        args, kwargs = call
        memory = small_memory()
        method = getattr(memory, name)
        error, converted = predicted(method, params, args, kwargs)
        outcome = (error, None) if error else engine_outcome(name, converted)
        note(f"predicted {outcome}")
        with warnings.catch_warnings():
            # An embedding provider that answers badly is reported as a warning.
            warnings.simplefilter("ignore", RuntimeWarning)
            try:
                result = method(*args, **kwargs)
            except BaseException as raised:  # noqa: BLE001 - classified below
                assert not isinstance(raised, SystemError), raised
                assert outcome is not None, f"{type(raised).__name__}: {raised}"
                expected, message = outcome
                assert type(raised) is expected, f"{type(raised).__name__}: {raised}"
                if message is not None:
                    assert str(raised).startswith(message)
                if expected is RuntimeError:
                    assert is_engine_error(raised)
                return
        assert outcome is None, f"returned {result!r}"
        assert isinstance(result, RETURNS[name])
        if name == "store_episode":
            [stored] = [e for e in memory.episodes_by_session(converted["episode"].session_id) if e.id == result]
            check_same_episode(stored, converted["episode"])
        if name == "store_episodes":
            assert len(result) == len(converted["episodes"]) and result == sorted(result)

    check()


def check_same_episode(stored, given):
    assert (stored.content, stored.role, stored.session_id, stored.timestamp) == (
        given.content, given.role, given.session_id, given.timestamp)


def test_an_unbound_call_with_another_self_is_a_type_error():
    for name in METHODS:
        with pytest.raises(TypeError):
            getattr(tarnu.Tarnu, name)(object())


# --- Opening ---------------------------------------------------------------------------------


@given(path=any_value)
def test_a_path_that_is_not_a_text_is_refused(path):
    assume(not isinstance(path, str))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tarnu.Tarnu(path)
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tarnu.Tarnu.open_encrypted(path, "key")


@settings(max_examples=scaled(10))  # each open derives the key: slow on purpose
@given(name=texts, key=texts, new_key=texts)
def test_any_file_name_and_key_opens_or_fails_cleanly(tmp_path_factory, name, key, new_key):
    path = str(tmp_path_factory.mktemp("open") / "m") + name.replace("/", "_")

    def refused(text):
        return text == "" or "\x00" in text or has_surrogate(text)

    try:
        memory = tarnu.Tarnu.open_encrypted(path, key)
    except (RuntimeError, ValueError) as error:
        assert type(error) is UnicodeEncodeError or is_engine_error(error), error
        # The file system refuses names beyond 255 bytes (a journal adds 8).
        too_long = utf8_size(os.path.basename(path)) > 247
        assert refused(key) or "\x00" in path or has_surrogate(path) or too_long, error
        return
    assert not refused(key)
    content = name if name.strip() and not has_surrogate(name) and len(name) < 1000 else "x"
    memory.store_episode(tarnu.PyNewEpisode(content, "user", "s", 1))
    try:
        memory.rekey(new_key)
        current = new_key
    except (RuntimeError, ValueError) as error:
        assert type(error) is UnicodeEncodeError or is_engine_error(error), error
        assert refused(new_key), error
        current = key
    del memory
    gc.collect()
    reopened = tarnu.Tarnu.open_encrypted(path, current)
    assert [e.content for e in reopened.episodes_by_session("s")] == [content]
    if current != key:
        with pytest.raises(RuntimeError, match="^invalid input: wrong encryption key"):
            tarnu.Tarnu.open_encrypted(path, key)


# --- Value classes ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", list(INPUT_CLASSES), ids=lambda c: c.__name__)
def test_input_class_constructors_convert_or_raise_as_documented(cls):
    params = INPUT_CLASSES[cls]

    @given(call=calls(params))
    def check(call):
        args, kwargs = call
        error, converted = predicted(cls, params, args, kwargs)
        try:
            made = cls(*args, **kwargs)
        except BaseException as raised:  # noqa: BLE001
            assert error is not None, f"{type(raised).__name__}: {raised}"
            assert type(raised) is error, f"{type(raised).__name__}: {raised}"
            return
        assert error is None
        for name, kind in params:
            expected = converted[name]
            if kind is F32_KIND or kind.name == "optional f32":
                expected = None if expected is None else f32(expected)
            assert same(getattr(made, name), expected), name
        assert repr(made) == expected_repr(made)

    check()


@pytest.mark.parametrize("cls", list(INPUT_CLASSES), ids=lambda c: c.__name__)
def test_input_class_attributes_assign_or_stay_unchanged(cls):
    params = INPUT_CLASSES[cls]
    defaults = {tarnu.PyNewEpisode: ("c", "user", "s", 0), tarnu.PyQuery: ("q",),
                tarnu.PyInteraction: ("t", "user", "s", 0), tarnu.PyKnowledgeFilter: ()}[cls]

    @given(index=st.integers(0, len(params) - 1), value=st.one_of(any_value, st.none()))
    def check(index, value):
        made = cls(*defaults)
        name, kind = params[index]
        before = getattr(made, name)
        error, converted = kind.expect(value)
        try:
            setattr(made, name, value)
        except BaseException as raised:  # noqa: BLE001
            assert type(raised) is error, f"{type(raised).__name__}: {raised}"
            assert same(getattr(made, name), before)
            return
        assert error is None
        if kind is F32_KIND or kind.name == "optional f32":
            converted = None if converted is None else f32(converted)
        assert same(getattr(made, name), converted)
        assert repr(made) == expected_repr(made)
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(made, name)

    check()


def same(a, b):
    """Equal values of the same type; NaN is NaN and -0.0 is not 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


def expected_repr(made):
    if isinstance(made, tarnu.PyNewEpisode):
        return f"NewEpisode(role={quoted(made.role)}, session_id={quoted(made.session_id)})"
    if isinstance(made, tarnu.PyInteraction):
        return f"Interaction(role={quoted(made.role)}, session_id={quoted(made.session_id)})"
    if isinstance(made, tarnu.PyQuery):
        return f"Query(text={quoted(made.text)}, max_results={made.max_results})"
    # The filter's float shows in its shortest form, checked elsewhere; only
    # the text and the integer are rebuilt here.
    shown = repr(made)
    node_type = "None" if made.node_type is None else f"Some({quoted(made.node_type)})"
    limit = "None" if made.limit is None else f"Some({made.limit})"
    assert shown.startswith(f"KnowledgeFilter(node_type={node_type}, min_confidence=")
    assert shown.endswith(f", limit={limit})")
    return shown


@pytest.mark.parametrize("cls", OUTPUT_CLASSES, ids=lambda c: c.__name__)
def test_output_classes_cannot_be_constructed(cls):
    @given(args=st.lists(any_value, max_size=3))
    def check(args):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls(*args)

    check()


# --- Re-entry while arguments convert ----------------------------------------------------------

# Calls the memory can receive from inside the conversion of another call's
# argument: each either works or fails with a documented error.
REENTRY = {
    "store": lambda m: m.store_episode(tarnu.PyNewEpisode("inside", "user", "s1", 5)),
    "query": lambda m: m.query(tarnu.PyQuery("dog river")),
    "purge_all": lambda m: m.purge_by_weakness(math.inf),
    "purge_age": lambda m: m.purge_by_age(2**63 - 1),
    "provider": lambda m: m.set_consolidation_provider(object()),
    "embedder": lambda m: m.set_embedding_provider(None),
    "budget": lambda m: m.set_vector_cache_budget(0),
    "dream": lambda m: m.dream(),
    "status": lambda m: m.status(),
    "close": lambda m: m.close(),
}


class Reentering:
    """An integer whose __index__ first calls the memory back."""

    def __init__(self, memory, calls, value):
        self.memory, self.calls, self.value, self.errors = memory, calls, value, []

    def __index__(self):
        for name in self.calls:
            try:
                REENTRY[name](self.memory)
            except RuntimeError as error:
                assert str(error) in ("Already borrowed", "Already mutably borrowed") or is_engine_error(error), error
                self.errors.append(str(error))
        return self.value


INT_METHODS = {"subcategories": 1, "node_category": 1, "neighbors": 3, "node_content": 2, "purge_by_age": 1,
               "unconsolidated_episodes": 1, "set_vector_cache_budget": 1}


@given(name=st.sampled_from(sorted(INT_METHODS)), inner=st.lists(st.sampled_from(sorted(REENTRY)), max_size=4),
       value=st.integers(0, 5))
def test_calls_back_into_the_memory_while_an_argument_converts(name, inner, value):
    memory = small_memory()
    reentering = Reentering(memory, inner, value)
    args = {"neighbors": ("episode", reentering, None), "node_content": ("episode", reentering)}.get(name, (reentering,))
    result = getattr(memory, name)(*args)
    assert isinstance(result, RETURNS[name])
    exclusive = {"provider", "embedder", "budget", "close"}
    # The outer call holds a shared use: setters and close, which need the
    # memory alone, are refused; everything else runs.
    assert reentering.errors.count("Already borrowed") == sum(call in exclusive for call in inner)
    assert memory.status().episode_count >= 0


@given(inner=st.sampled_from(["read", "write", "repr"]))
def test_a_value_object_touched_while_its_own_attribute_converts(inner):
    query = tarnu.PyQuery("before", 3)
    seen = []

    class Touching:
        def __index__(self):
            try:
                if inner == "read":
                    seen.append(query.text)
                elif inner == "write":
                    query.text = "during"
                else:
                    seen.append(repr(query))
            except RuntimeError as error:
                seen.append(str(error))
            return 4

    try:
        query.max_results = Touching()
    except RuntimeError as error:
        assert str(error) in ("Already borrowed", "Already mutably borrowed")
    assert query.max_results in (3, 4) and query.text in ("before", "during")
    assert all(isinstance(s, str) for s in seen)
