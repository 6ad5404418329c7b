"""The memory methods of Tarnu: storing, querying, listing, the graph, the
status and the purges.

Rows that Python cannot create yet (knowledge nodes, categories, preferences,
vectors, links) are written into a file memory with Python's own sqlite3, the
way another program sharing the file would.
"""

import inspect
import sqlite3
import struct

import pytest

import tarnu


def episode(content="I walked the dog by the river", role="user", session="s1", timestamp=1_000):
    return tarnu.PyNewEpisode(content, role, session, timestamp)


class FileMemory:
    """A file memory and a plain sqlite3 connection to the same file."""

    def __init__(self, path):
        self.memory = tarnu.Tarnu(path)
        self.sql = sqlite3.connect(path, isolation_level=None)
        self.sql.execute("PRAGMA foreign_keys = ON")

    def rows(self, query, *args):
        return self.sql.execute(query, args).fetchall()

    def scalar(self, query, *args):
        return self.sql.execute(query, args).fetchone()[0]

    def node(self, content, node_type="fact", confidence=0.5, corroboration=1, strength=None):
        node_id = self.sql.execute(
            "INSERT INTO semantic_nodes (content, node_type, confidence, created_at, last_corroborated, "
            "corroboration_count) VALUES (?, ?, ?, 10, 10, ?)",
            (content, node_type, confidence, corroboration),
        ).lastrowid
        if strength is not None:
            self.strength("semantic", node_id, strength)
        return node_id

    def strength(self, kind, node_id, retrieval):
        self.sql.execute(
            "INSERT OR REPLACE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
            "access_count, last_accessed) VALUES (?, ?, 0.5, ?, 1, 10)",
            (kind, node_id, retrieval),
        )

    def vector(self, kind, node_id, values=(1.0, 0.0)):
        self.sql.execute(
            "INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES (?, ?, ?, 10)",
            (kind, node_id, struct.pack(f"<{len(values)}f", *values)),
        )

    def link(self, source, target, weight=0.5, link_type="association"):
        self.sql.execute(
            "INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
            "link_type, created_at, last_activated) VALUES (?, ?, ?, ?, ?, ?, ?, 10, 10)",
            (*source, *target, weight, weight / 2, link_type),
        )

    def category(self, label, prototype, members, stability=0.5, parent=None):
        category_id = self.sql.execute(
            "INSERT INTO categories (label, prototype_node_id, member_count, created_at, last_updated, stability, "
            "parent_id) VALUES (?, ?, ?, 10, 10, ?, ?)",
            (label, prototype, len(members), stability, parent),
        ).lastrowid
        for member in members:
            self.sql.execute("UPDATE semantic_nodes SET category_id = ? WHERE id = ?", (category_id, member))
            self.link(("semantic", member), ("category", category_id), 0.3, "member_of")
            self.link(("category", category_id), ("semantic", member), 0.3, "member_of")
        return category_id

    def references_to(self, kind, ids):
        """Rows of the side tables that still name one of the nodes."""
        found = []
        for node_id in ids:
            found += self.rows("SELECT 'embedding' FROM embeddings WHERE node_type = ? AND node_id = ?", kind, node_id)
            found += self.rows("SELECT 'strength' FROM node_strengths WHERE node_type = ? AND node_id = ?", kind, node_id)
            found += self.rows(
                "SELECT 'link' FROM links WHERE (source_type = ?1 AND source_id = ?2) OR "
                "(target_type = ?1 AND target_id = ?2)", kind, node_id)
        return found


@pytest.fixture
def shared(db_path):
    shared = FileMemory(db_path)
    yield shared
    shared.sql.close()


def report(purge):
    return (purge.episodes_deleted, purge.nodes_deleted, purge.links_deleted, purge.embeddings_deleted)


def status(memory):
    s = memory.status()
    return (s.episode_count, s.semantic_node_count, s.preference_count, s.impression_count, s.link_count,
            s.embedding_count, s.category_count)


# --- The methods as Python sees them -------------------------------------------------------

METHODS = [
    ("store_episode", "(self, /, episode)", "Store a new episode.  Accepts a `NewEpisode` object."),
    ("query", "(self, /, q)", "Query memories.  Accepts a `Query` object."),
    ("preferences", "(self, /, domain=None)", "Get crystallized preferences, optionally filtered by domain."),
    ("knowledge", "(self, /, filter=None)", "Get semantic knowledge nodes with optional filtering."),
    ("categories", "(self, /, min_stability=None)", "Get categories with optional minimum stability threshold."),
    ("subcategories", "(self, /, parent_id)", "Get subcategories of a parent category."),
    ("node_category", "(self, /, node_id)", "Get the category a semantic node belongs to, if any."),
    ("neighbors", "(self, /, node_type, node_id, depth)",
     'Get graph neighbours of a node.  `node_type` is one of:\n"episode", "semantic", "preference", "category".'),
    ("strongest_link", "(self, /)",
     "Return the strongest link in the graph as\n`((src_type, src_id), (dst_type, dst_id), weight)`, or `None`."),
    ("links", "(self, /, limit=None)",
     "The links of the graph as `PyLink` objects, strongest forward weight\n"
     "first (equal weights in id order), at most `limit` of them when given."),
    ("node_content", "(self, /, node_type, node_id)",
     "Resolve a node to a short content string (first ~30 chars), or `None`."),
    ("knowledge_breakdown", "(self, /)", "Count semantic nodes grouped by type.  Returns `{type_str: count}`."),
    ("episodes_by_session", "(self, /, session_id)", "All episodes belonging to a session, ordered by timestamp."),
    ("episode", "(self, /, episode_id)", "The episode with this id, or `None` when no such turn is stored."),
    ("unconsolidated_episodes", "(self, /, limit=None)", "Episodes not yet consolidated into semantic nodes."),
    ("status", "(self, /)", None),
    ("purge_by_age", "(self, /, older_than)", "Delete all episodes older than the given Unix timestamp."),
    ("purge_by_weakness", "(self, /, _below_strength)",
     "Delete all nodes whose Hebbian strength is below `below_strength`."),
]


def test_method_table_order():
    names = [name for name in vars(tarnu.Tarnu) if not name.startswith("__") or name in ("__enter__", "__exit__")]
    memory_methods = [m[0] for m in METHODS]
    status = memory_methods.index("status") + 1
    assert names == [
        "in_memory", "open_encrypted", "rekey", *memory_methods[:status],
        "consolidate", "transform", "forget", "dream",
        *memory_methods[status:], "set_consolidation_provider", "store_episodes", "set_embedding_provider",
        "set_vector_cache_budget", "reembed", "consolidation_backlog", "impressions", "knowledge_sources",
        "knowledge_history", "backup", "check_output_path",
        "delete_episode", "delete_session", "export", "import_file", "close",
        "__enter__", "__exit__",
    ]


@pytest.mark.parametrize("name, signature, doc", METHODS, ids=[m[0] for m in METHODS])
def test_method_signatures_and_docstrings(name, signature, doc):
    method = getattr(tarnu.Tarnu, name)
    assert str(inspect.signature(method)) == signature
    if doc is None:
        assert method.__doc__ is None
    else:
        assert method.__doc__.split("\n\n")[0] == doc


def test_purge_by_weakness_documents_what_it_purges():
    doc = tarnu.Tarnu.purge_by_weakness.__doc__
    assert "retrieval strength" in doc and "entire store" not in doc


# --- Storing and listing episodes -----------------------------------------------------------


def test_store_episode_returns_increasing_ids_and_reads_back_exactly(memory):
    texts = ["plain text", "naïve café ☕ 日本語 🙂", "tab\tnew\nline", "nul\x00inside", "x" * 102_400]
    ids = [memory.store_episode(episode(text, "assistant", "s-1", 7 + i)) for i, text in enumerate(texts)]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    stored = memory.episodes_by_session("s-1")
    assert [(e.id, e.content, e.role, e.session_id, e.timestamp) for e in stored] == [
        (id_, text, "assistant", "s-1", 7 + i) for i, (id_, text) in enumerate(zip(ids, texts))
    ]
    assert status(memory)[0] == len(texts)


@pytest.mark.parametrize(
    "new, message",
    [
        (episode("   "), "invalid input: episode content must not be empty"),
        (episode("\u3000\n"), "invalid input: episode content must not be empty"),
        (episode(session="  "), "invalid input: session_id must not be empty"),
        (episode("é" * 51_201), "invalid input: episode content exceeds 100KB limit (102402 bytes)"),
        (episode("x" * 102_401), "invalid input: episode content exceeds 100KB limit (102401 bytes)"),
    ],
)
def test_store_episode_validation_writes_nothing(memory, new, message):
    with pytest.raises(RuntimeError, match=r"^" + __import__("re").escape(message) + r"$"):
        memory.store_episode(new)
    assert status(memory) == (0,) * 7


def test_store_episode_argument_errors(memory):
    with pytest.raises(ValueError, match=r'^invalid role: "bot"$'):
        memory.store_episode(episode(role="bot"))
    with pytest.raises(TypeError, match=r"^argument 'episode': 'str' object cannot be converted to 'PyNewEpisode'$"):
        memory.store_episode("hello")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'episode'"):
        memory.store_episode()
    assert status(memory) == (0,) * 7


def test_stored_episode_has_its_strength_and_no_vector(shared):
    episode_id = shared.memory.store_episode(episode())
    assert shared.rows("SELECT storage_strength, retrieval_strength, access_count FROM node_strengths "
                       "WHERE node_type = 'episode' AND node_id = ?", episode_id) == [(0.5, 1.0, 1)]
    assert shared.scalar("SELECT count(*) FROM embeddings") == 0


def test_unconsolidated_episodes_limit(memory):
    ids = [memory.store_episode(episode(timestamp=t)) for t in (30, 10, 20)]
    everything = [ids[1], ids[2], ids[0]]
    assert [e.id for e in memory.unconsolidated_episodes()] == everything
    assert [e.id for e in memory.unconsolidated_episodes(None)] == everything
    assert [e.id for e in memory.unconsolidated_episodes(limit=2)] == everything[:2]
    assert memory.unconsolidated_episodes(0) == []
    with pytest.raises(OverflowError):
        memory.unconsolidated_episodes(-1)
    assert memory.episodes_by_session("no such session") == []


# --- Queries --------------------------------------------------------------------------------


def test_query_returns_scored_memories(memory):
    walk = memory.store_episode(episode("We walked the dog along the river at dawn"))
    memory.store_episode(episode("The quarterly report is due on Friday"))
    results = memory.query(tarnu.PyQuery("dog river"))
    assert [(r.node_type, r.node_id, r.content, r.role) for r in results] == [
        ("episode", walk, "We walked the dog along the river at dawn", "user")
    ]
    assert isinstance(results[0].score, float) and results[0].score > 0
    assert len(memory.query(tarnu.PyQuery("the", max_results=1))) == 1


@pytest.mark.parametrize(
    "query, message",
    [
        (tarnu.PyQuery("   "), "invalid input: query text must not be empty"),
        (tarnu.PyQuery("dog", 0), "invalid input: max_results must be greater than 0"),
        (tarnu.PyQuery("q" * 102_401), "invalid input: query text exceeds 100KB limit (102401 bytes)"),
    ],
)
def test_query_validation(memory, query, message):
    with pytest.raises(RuntimeError) as raised:
        memory.query(query)
    assert str(raised.value) == message


def test_query_argument_must_be_a_query(memory):
    with pytest.raises(TypeError, match=r"^argument 'q': 'str' object cannot be converted to 'PyQuery'$"):
        memory.query("dog")


# --- Knowledge, preferences and categories ----------------------------------------------


def test_knowledge_lists_and_filters(shared):
    fact_low = shared.node("water boils at 100 C", "fact", 0.2)
    fact_high = shared.node("the user is a nurse", "fact", 0.95)
    event = shared.node("moved to Lyon in 2021", "event", 0.95)
    concept = shared.node("gardening", "concept", 0.6)
    memory = shared.memory

    everything = [fact_high, event, concept, fact_low]  # by confidence, ties in listing order
    assert [n.id for n in memory.knowledge()] == everything
    assert [n.id for n in memory.knowledge(None)] == everything
    assert [n.id for n in memory.knowledge(tarnu.PyKnowledgeFilter(min_confidence=0.6))] == everything[:3]
    assert [n.id for n in memory.knowledge(tarnu.PyKnowledgeFilter(limit=2))] == everything[:2]
    # With a type, the confidence floor applies too.
    by_type = memory.knowledge(tarnu.PyKnowledgeFilter(node_type="fact", min_confidence=0.9))
    assert [n.id for n in by_type] == [fact_high]
    assert [n.id for n in memory.knowledge(tarnu.PyKnowledgeFilter(limit=2**40))] == everything
    assert memory.knowledge_breakdown() == {"fact": 2, "event": 1, "concept": 1}


def test_knowledge_by_category_label(shared):
    nurse = shared.node("the user is a nurse", confidence=0.9)
    shift = shared.node("works night shifts", confidence=0.7)
    shared.node("likes jazz", confidence=0.8)
    shared.category("work", nurse, [nurse, shift])
    found = shared.memory.knowledge(tarnu.PyKnowledgeFilter(category="work"))
    assert [n.id for n in found] == [nurse, shift]
    assert shared.memory.knowledge(tarnu.PyKnowledgeFilter(category="Work")) == []


def test_knowledge_rejects_unknown_type_and_wrong_argument(memory):
    with pytest.raises(ValueError, match=r'^invalid node_type: "Fact"$'):
        memory.knowledge(tarnu.PyKnowledgeFilter(node_type="Fact"))
    with pytest.raises(TypeError, match=r"^argument 'filter': 'dict' object cannot be converted to 'PyKnowledgeFilter'$"):
        memory.knowledge({})


def test_preferences_categories_and_lookups(shared):
    for domain, text in [("food", "likes spicy food"), ("music", "prefers jazz"), ("food", "avoids dairy")]:
        shared.sql.execute(
            "INSERT INTO preferences (domain, preference, confidence, first_observed, last_reinforced) "
            "VALUES (?, ?, 0.7, 1, 2)", (domain, text))
    nurse = shared.node("the user is a nurse")
    jazz = shared.node("likes jazz")
    lonely = shared.node("has no category")
    work = shared.category("work", nurse, [nurse], stability=0.8)
    hobby = shared.category("hobbies", jazz, [jazz], stability=0.3, parent=work)
    memory = shared.memory

    assert sorted(p.preference for p in memory.preferences()) == ["avoids dairy", "likes spicy food", "prefers jazz"]
    assert sorted(p.preference for p in memory.preferences("food")) == ["avoids dairy", "likes spicy food"]
    assert memory.preferences(domain="nothing") == []
    assert [c.id for c in memory.categories()] == [work, hobby]
    assert [c.id for c in memory.categories(0.5)] == [work]
    assert [c.label for c in memory.subcategories(work)] == ["hobbies"]
    assert memory.subcategories(hobby) == []
    assert memory.node_category(jazz).label == "hobbies"
    assert memory.node_category(lonely) is None
    assert memory.node_category(999) is None
    assert status(memory) == (0, 3, 3, 0, 4, 0, 2)


# --- The graph and node texts ---------------------------------------------------------------


def test_neighbors_and_strongest_link(shared):
    memory = shared.memory
    assert memory.strongest_link() is None
    a, b, c = (memory.store_episode(episode(f"turn {n}")) for n in range(3))
    shared.link(("episode", a), ("episode", b), 0.9)
    shared.link(("episode", b), ("episode", c), 0.8)

    assert memory.strongest_link() == (("episode", a), ("episode", b), pytest.approx(0.9))
    one_step = memory.neighbors("episode", a, None)
    assert [(kind, node) for kind, node, _ in one_step] == [("episode", b)]
    assert one_step == memory.neighbors("episode", a, 1)
    two_steps = memory.neighbors(node_type="episode", node_id=a, depth=2)
    assert [node for _, node, _ in two_steps] == [b, c]
    assert all(type(activation) is float for _, _, activation in two_steps)
    assert two_steps[0][2] > two_steps[1][2]
    assert memory.neighbors("episode", a, 0) == []
    assert memory.neighbors("episode", c, 3) == []  # no outgoing links
    assert memory.neighbors("semantic", 12345, 2) == []


def test_links_strongest_first_and_episode_by_id(shared):
    memory = shared.memory
    assert memory.links() == []
    a, b, c = (memory.store_episode(episode(f"turn {n}", session=f"s{n}", timestamp=100 + n)) for n in range(3))
    shared.link(("episode", a), ("episode", b), 0.4, "temporal")
    shared.link(("episode", b), ("semantic", 7), 0.9, "causal")
    shared.link(("episode", c), ("category", 2), 0.4, "member_of")

    links = memory.links()
    assert [(l.source_type, l.source_id, l.target_type, l.target_id, l.link_type) for l in links] == [
        ("episode", b, "semantic", 7, "causal"),
        ("episode", a, "episode", b, "temporal"),  # equal weights: the older link first
        ("episode", c, "category", 2, "member_of"),
    ]
    assert links[0].forward_weight == pytest.approx(0.9) and links[0].backward_weight == pytest.approx(0.45)
    assert [l.id for l in memory.links(limit=2)] == [l.id for l in links[:2]]
    assert memory.links(0) == []

    found = memory.episode(b)
    assert (found.id, found.content, found.role, found.session_id, found.timestamp) == (b, "turn 1", "user", "s1", 101)
    assert memory.episode(12345) is None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.neighbors("Episode", 1, 1), ValueError, 'invalid node type: "Episode"'),
        (lambda m: m.neighbors(" episode", 1, 1), ValueError, 'invalid node type: " episode"'),
        (lambda m: m.node_content("node\n", 1), ValueError, 'invalid node type: "node\\n"'),
        (lambda m: m.neighbors("episode", 1), TypeError,
         "Tarnu.neighbors() missing 1 required positional argument: 'depth'"),
        (lambda m: m.neighbors("episode", 1, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda m: m.neighbors("episode", 1, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda m: m.subcategories("1"), TypeError, None),
        (lambda m: m.categories("high"), TypeError, None),
    ],
)
def test_graph_and_lookup_argument_errors(memory, call, error, message):
    with pytest.raises(error) as raised:
        call(memory)
    if message is not None:
        assert str(raised.value) == message


def test_node_content(shared):
    memory = shared.memory
    short = memory.store_episode(episode("x" * 30))
    long = memory.store_episode(episode("abcdefghij" * 4))
    wide = memory.store_episode(episode("日本語" * 11))
    node = shared.node("a semantic node whose content is long enough to be cut")
    category = shared.category("a short label", node, [node])
    assert memory.node_content("episode", short) == "x" * 30
    assert memory.node_content("episode", long) == "abcdefghij" * 3 + "..."
    assert memory.node_content("episode", wide) == "日本語" * 10 + "..."
    assert memory.node_content("semantic", node) == "a semantic node whose content ..."
    assert memory.node_content("category", category) == "a short label"
    assert memory.node_content("preference", 12) == "preference#12"
    for kind in ("episode", "semantic", "category"):
        assert memory.node_content(kind, 999) is None


# --- Status and purges -----------------------------------------------------------------------


def test_status_of_a_fresh_memory():
    fresh = tarnu.Tarnu.in_memory().status()
    assert isinstance(fresh, tarnu.PyMemoryStatus)
    assert status(tarnu.Tarnu.in_memory()) == (0,) * 7


def test_purge_by_age_takes_what_hangs_on_the_episodes(shared):
    memory = shared.memory
    old = [memory.store_episode(episode(f"old {n}", timestamp=100 + n)) for n in range(2)]
    new = memory.store_episode(episode("new", timestamp=500))
    shared.vector("episode", old[0])
    shared.vector("episode", new)
    shared.link(("episode", old[0]), ("episode", old[1]))
    shared.link(("episode", old[1]), ("episode", new))
    shared.link(("episode", new), ("episode", new), link_type="temporal")

    assert report(memory.purge_by_age(500)) == (2, 0, 2, 1)
    assert shared.references_to("episode", old) == []
    assert [e.id for e in memory.episodes_by_session("s1")] == [new]
    assert shared.rows("SELECT node_type, node_id, reason FROM tombstones") == [
        ("episode", old[0], "purge"), ("episode", old[1], "purge")]
    assert report(memory.purge_by_age(500)) == (0, 0, 0, 0)
    assert memory.query(tarnu.PyQuery("old")) == []


def test_purge_by_weakness_deletes_only_weak_memories(shared):
    memory = shared.memory
    weak, strong, unrated = (memory.store_episode(episode(f"turn {n}")) for n in range(3))
    # Values a float holds exactly, so "below" is not blurred by rounding.
    shared.strength("episode", weak, 0.25)
    shared.strength("episode", strong, 0.5)
    shared.sql.execute("DELETE FROM node_strengths WHERE node_id = ?", (unrated,))
    shared.vector("episode", weak)
    shared.link(("episode", weak), ("episode", strong))
    faint = shared.node("faint knowledge", strength=0.1)
    firm = shared.node("firm knowledge", strength=0.9)
    no_row = shared.node("knowledge without a strength row")
    shared.vector("semantic", faint)
    shared.link(("semantic", faint), ("semantic", firm))
    shared.link(("episode", strong), ("semantic", faint))
    shared.sql.execute("INSERT INTO preferences (domain, preference, first_observed, last_reinforced) "
                       "VALUES ('food', 'spicy', 1, 1)")

    assert report(memory.purge_by_weakness(0.5)) == (1, 1, 3, 2)
    assert shared.references_to("episode", [weak]) == [] and shared.references_to("semantic", [faint]) == []
    assert sorted(e.id for e in memory.episodes_by_session("s1")) == [strong, unrated]
    assert sorted(n.id for n in memory.knowledge()) == [firm, no_row]
    assert memory.preferences()[0].preference == "spicy"
    assert shared.rows("SELECT node_type, node_id, reason FROM tombstones ORDER BY id") == [
        ("episode", weak, "purge"), ("semantic", faint, "dedup/transform")]


def test_purge_by_weakness_hands_over_or_dissolves_categories(shared):
    prototype = shared.node("prototype", corroboration=5, strength=0.1)
    heir = shared.node("heir", corroboration=3, strength=0.9)
    other = shared.node("other", corroboration=3, strength=0.9)
    lone = shared.node("lone prototype", strength=0.1)
    kept = shared.category("kept", prototype, [prototype, other, heir])
    doomed = shared.category("doomed", lone, [lone])
    child = shared.category("child", other, [], parent=doomed)

    assert report(shared.memory.purge_by_weakness(0.5)) == (0, 2, 4, 0)
    assert shared.rows("SELECT id, prototype_node_id, member_count, parent_id FROM categories ORDER BY id") == [
        (kept, min(heir, other), 2, None), (child, other, 0, None)]
    assert shared.scalar("SELECT count(*) FROM links WHERE link_type = 'member_of'") == 4


@pytest.mark.parametrize("threshold", [0.99, -5, float("nan")])
def test_purge_by_weakness_spares_strong_memories(memory, threshold):
    memory.store_episode(episode())
    assert report(memory.purge_by_weakness(threshold)) == (0, 0, 0, 0)
    assert status(memory)[0] == 1


def test_purge_by_weakness_argument_must_be_a_number(memory):
    memory.store_episode(episode())
    with pytest.raises(TypeError):
        memory.purge_by_weakness("0.5")
    assert status(memory)[0] == 1


def test_failed_purge_changes_nothing(shared):
    memory = shared.memory
    ids = [memory.store_episode(episode(f"turn {n}", timestamp=n)) for n in range(3)]
    shared.sql.execute("CREATE TRIGGER refuse BEFORE INSERT ON tombstones WHEN new.node_id = %d "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END" % ids[2])
    with pytest.raises(RuntimeError, match="refused"):
        memory.purge_by_age(10)
    assert [e.id for e in memory.episodes_by_session("s1")] == ids
    assert shared.scalar("SELECT count(*) FROM node_strengths") == 3
    assert shared.scalar("SELECT count(*) FROM tombstones") == 0
