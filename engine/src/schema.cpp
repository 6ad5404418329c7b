#include "engine/src/schema.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "engine/src/fts_bm25.hpp"

namespace tarnu {

namespace {

// The layout is made of pieces: a table with its indexes, or an index or a
// counter with the triggers that keep it. Every statement of a piece is
// IF NOT EXISTS, so a piece runs as well on a file that has it, changing
// nothing, as on one that lacks it. A new file is every piece in turn; a
// migration runs the pieces its steps need, then every piece again, so that a
// file of an older layout, even one missing tables its version had, ends with
// the whole layout and keeps its rows.
struct Piece {
  // The object whose presence in the file says the piece is there.
  std::string_view object;
  std::string_view create;
  // Run after `create` when `object` was missing: what the piece derives from
  // rows the file already holds (a full-text index over the texts present).
  std::string_view fill = {};
};

constexpr Piece kEpisodes{"episodes", R"sql(
CREATE TABLE IF NOT EXISTS episodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    role TEXT NOT NULL,
    session_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    context_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_episodes_session ON episodes(session_id);
CREATE INDEX IF NOT EXISTS idx_episodes_timestamp ON episodes(timestamp);
)sql"};

// The full-text index of the turns, an external-content FTS5 index kept in
// step with them by triggers.
constexpr Piece kEpisodesSearch{"episodes_fts", R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(content, content=episodes, content_rowid=id);
CREATE TRIGGER IF NOT EXISTS episodes_ai AFTER INSERT ON episodes BEGIN INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content); END;
CREATE TRIGGER IF NOT EXISTS episodes_ad AFTER DELETE ON episodes BEGIN INSERT INTO episodes_fts(episodes_fts, rowid, content) VALUES ('delete', old.id, old.content); END;
CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE OF content ON episodes BEGIN INSERT INTO episodes_fts(episodes_fts, rowid, content) VALUES ('delete', old.id, old.content); INSERT INTO episodes_fts(rowid, content) VALUES (new.id, new.content); END;
)sql",
                                "INSERT INTO episodes_fts(episodes_fts) VALUES ('rebuild');"};

constexpr Piece kSemanticNodes{"semantic_nodes", R"sql(
CREATE TABLE IF NOT EXISTS semantic_nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    node_type TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    source_episodes_json TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    last_corroborated INTEGER NOT NULL,
    corroboration_count INTEGER NOT NULL DEFAULT 1,
    category_id INTEGER REFERENCES categories(id),
    superseded_by INTEGER REFERENCES semantic_nodes(id)
);
CREATE INDEX IF NOT EXISTS idx_semantic_type ON semantic_nodes(node_type);
CREATE INDEX IF NOT EXISTS idx_semantic_category ON semantic_nodes(category_id);
)sql"};

constexpr Piece kImpressions{"impressions", R"sql(
CREATE TABLE IF NOT EXISTS impressions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    observation TEXT NOT NULL,
    valence REAL NOT NULL DEFAULT 0.0,
    timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_impressions_domain ON impressions(domain);
CREATE INDEX IF NOT EXISTS idx_impressions_timestamp ON impressions(timestamp);
)sql"};

constexpr Piece kPreferences{"preferences", R"sql(
CREATE TABLE IF NOT EXISTS preferences (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    preference TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    evidence_count INTEGER NOT NULL DEFAULT 1,
    first_observed INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_preferences_domain ON preferences(domain);
)sql"};

constexpr Piece kEmbeddings{"embeddings", R"sql(
CREATE TABLE IF NOT EXISTS embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_type TEXT NOT NULL,
    node_id INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    model TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_embeddings_node ON embeddings(node_type, node_id);
)sql"};

constexpr Piece kLinks{"links", R"sql(
CREATE TABLE IF NOT EXISTS links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type TEXT NOT NULL,
    source_id INTEGER NOT NULL,
    target_type TEXT NOT NULL,
    target_id INTEGER NOT NULL,
    forward_weight REAL NOT NULL DEFAULT 0.5,
    backward_weight REAL NOT NULL DEFAULT 0.5,
    link_type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_activated INTEGER NOT NULL,
    activation_count INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_type, source_id);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_type, target_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_links_pair ON links(source_type, source_id, target_type, target_id, link_type);
)sql"};

constexpr Piece kNodeStrengths{"node_strengths", R"sql(
CREATE TABLE IF NOT EXISTS node_strengths (
    node_type TEXT NOT NULL,
    node_id INTEGER NOT NULL,
    storage_strength REAL NOT NULL DEFAULT 0.5,
    retrieval_strength REAL NOT NULL DEFAULT 1.0,
    access_count INTEGER NOT NULL DEFAULT 1,
    last_accessed INTEGER NOT NULL,
    PRIMARY KEY (node_type, node_id)
);
)sql"};

constexpr Piece kCategories{"categories", R"sql(
CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    prototype_node_id INTEGER REFERENCES semantic_nodes(id),
    member_count INTEGER NOT NULL DEFAULT 0,
    centroid_embedding BLOB,
    created_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    stability REAL NOT NULL DEFAULT 0.0,
    parent_id INTEGER REFERENCES categories(id)
);
CREATE INDEX IF NOT EXISTS idx_categories_stability ON categories(stability);
)sql"};

constexpr Piece kTombstones{"tombstones", R"sql(
CREATE TABLE IF NOT EXISTS tombstones (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_type TEXT NOT NULL,
    node_id INTEGER NOT NULL,
    deleted_at INTEGER NOT NULL,
    reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_tombstones_type_id ON tombstones(node_type, node_id);
)sql"};

constexpr Piece kConflicts{"conflicts", R"sql(
CREATE TABLE IF NOT EXISTS conflicts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_a_id INTEGER NOT NULL REFERENCES semantic_nodes(id),
    node_b_id INTEGER NOT NULL REFERENCES semantic_nodes(id),
    similarity REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'detected',
    resolution TEXT,
    winner_id INTEGER REFERENCES semantic_nodes(id),
    detected_at INTEGER NOT NULL,
    resolved_at INTEGER,
    UNIQUE(node_a_id, node_b_id)
);
CREATE INDEX IF NOT EXISTS idx_conflicts_status ON conflicts(status);
)sql"};

// Parts of a script joined into one constant, so that pieces can share the
// text they have in common.
template <std::size_t... N>
constexpr std::array<char, (N + ...) - sizeof...(N) + 1> joined(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  const auto append = [&](const char* part, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
  };
  (append(parts, N), ...);
  return out;  // the last byte stays the terminating NUL
}

// A joined script without its terminating NUL.
template <std::size_t N>
constexpr std::string_view text_of(const std::array<char, N>& script) {
  return {script.data(), N - 1};
}

// The columns of a change counter, one row that copies of a table read
// (copies/change_counters) whichever table it counts.
constexpr char kCounterColumns[] = R"sql( (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    version INTEGER NOT NULL DEFAULT 0,
    deletions INTEGER NOT NULL DEFAULT 0,
    rewrites INTEGER NOT NULL DEFAULT 0,
    top_id INTEGER NOT NULL DEFAULT 0
);)sql";

// The change counter of the embeddings table, which in-memory copies of the
// table read to tell at a glance whether they are current (the vector index):
// one row, moved by every change of the table in any connection, rolled back
// with the change. `version` counts every row inserted, updated or deleted;
// `deletions` the rows deleted; `rewrites` the rows updated in place and
// those inserted at or below `top_id`, the largest id inserted or updated to
// so far, which no new row of the engine ever is (the ids are AUTOINCREMENT).
// A row an INSERT OR REPLACE deletes fires no trigger, but the row that
// replaces it does. Added by version 7; `top_id` starts at the largest id
// present.
constexpr auto kEmbeddingChangesScript = joined("\nCREATE TABLE IF NOT EXISTS embedding_changes", kCounterColumns, R"sql(
INSERT OR IGNORE INTO embedding_changes (id, top_id) SELECT 0, coalesce(max(id), 0) FROM embeddings;
CREATE TRIGGER IF NOT EXISTS embeddings_changes_ai AFTER INSERT ON embeddings BEGIN UPDATE embedding_changes SET version = version + 1, rewrites = rewrites + (new.id <= top_id), top_id = max(top_id, new.id); END;
CREATE TRIGGER IF NOT EXISTS embeddings_changes_au AFTER UPDATE ON embeddings BEGIN UPDATE embedding_changes SET version = version + 1, rewrites = rewrites + 1, top_id = max(top_id, new.id); END;
CREATE TRIGGER IF NOT EXISTS embeddings_changes_ad AFTER DELETE ON embeddings BEGIN UPDATE embedding_changes SET version = version + 1, deletions = deletions + 1; END;
)sql");
constexpr Piece kEmbeddingChanges{"embedding_changes", text_of(kEmbeddingChangesScript)};

// The turns a consolidation provider was shown and passed over: no item it
// proposed cites them. Consolidation does not offer them again, so a batch
// the provider has nothing to say about never holds up the turns behind it;
// they still count as unconsolidated. A row goes with its turn, whichever
// way the turn is deleted. Added by version 8.
constexpr Piece kReviewedEpisodes{"reviewed_episodes", R"sql(
CREATE TABLE IF NOT EXISTS reviewed_episodes (
    episode_id INTEGER PRIMARY KEY,
    reviewed_at INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS episodes_reviewed_ad AFTER DELETE ON episodes BEGIN DELETE FROM reviewed_episodes WHERE episode_id = old.id; END;
)sql"};

// The full-text index of the knowledge: semantic nodes by their content and
// preferences by the text a query shows for them ("domain: preference"),
// in one FTS5 index with the episodes' tokenizer, so that one match
// expression means the same in both. A row id tells the kinds apart: 2 x id
// for a semantic node, 2 x id + 1 for a preference.
//
// The index keeps no copy of the texts: its content is the view
// knowledge_texts over both tables, which FTS5 reads only to rebuild or check
// the index (a lookup there scans both tables; searching never reads it).
// Being an external-content index, it is told the old text of every row it
// drops, so its row count and token total (the statistics of BM25) stay exact
// through deletions; a contentless index with contentless_delete=1 forgets a
// row without lowering them. Triggers keep it in step with both tables in
// every connection. Added by version 8, whose files it indexes when created.
constexpr Piece kKnowledgeSearch{"knowledge_fts", R"sql(
CREATE VIEW IF NOT EXISTS knowledge_texts (rid, content) AS
    SELECT 2 * id, content FROM semantic_nodes
    UNION ALL SELECT 2 * id + 1, domain || ': ' || preference FROM preferences;
CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5(content, content=knowledge_texts, content_rowid=rid);
CREATE TRIGGER IF NOT EXISTS knowledge_fts_semantic_ai AFTER INSERT ON semantic_nodes BEGIN INSERT INTO knowledge_fts(rowid, content) VALUES (2 * new.id, new.content); END;
CREATE TRIGGER IF NOT EXISTS knowledge_fts_semantic_ad AFTER DELETE ON semantic_nodes BEGIN INSERT INTO knowledge_fts(knowledge_fts, rowid, content) VALUES ('delete', 2 * old.id, old.content); END;
CREATE TRIGGER IF NOT EXISTS knowledge_fts_semantic_au AFTER UPDATE OF id, content ON semantic_nodes BEGIN INSERT INTO knowledge_fts(knowledge_fts, rowid, content) VALUES ('delete', 2 * old.id, old.content); INSERT INTO knowledge_fts(rowid, content) VALUES (2 * new.id, new.content); END;
CREATE TRIGGER IF NOT EXISTS knowledge_fts_preference_ai AFTER INSERT ON preferences BEGIN INSERT INTO knowledge_fts(rowid, content) VALUES (2 * new.id + 1, new.domain || ': ' || new.preference); END;
CREATE TRIGGER IF NOT EXISTS knowledge_fts_preference_ad AFTER DELETE ON preferences BEGIN INSERT INTO knowledge_fts(knowledge_fts, rowid, content) VALUES ('delete', 2 * old.id + 1, old.domain || ': ' || old.preference); END;
CREATE TRIGGER IF NOT EXISTS knowledge_fts_preference_au AFTER UPDATE OF id, domain, preference ON preferences BEGIN INSERT INTO knowledge_fts(knowledge_fts, rowid, content) VALUES ('delete', 2 * old.id + 1, old.domain || ': ' || old.preference); INSERT INTO knowledge_fts(rowid, content) VALUES (2 * new.id + 1, new.domain || ': ' || new.preference); END;
)sql",
                                 "INSERT INTO knowledge_fts(knowledge_fts) VALUES ('rebuild');"};

// The same counter as the embeddings' for the turns, read by the in-memory
// copy of their full-text index (the text index), which keeps each turn's
// words, time and session. It moves with every change of those: a turn
// inserted or deleted, or its text, id, time or session changed; changes of
// its other columns leave it alone. Added by version 9.
constexpr auto kEpisodeChangesScript = joined("\nCREATE TABLE IF NOT EXISTS episode_changes", kCounterColumns, R"sql(
INSERT OR IGNORE INTO episode_changes (id, top_id) SELECT 0, coalesce(max(id), 0) FROM episodes;
CREATE TRIGGER IF NOT EXISTS episodes_changes_ai AFTER INSERT ON episodes BEGIN UPDATE episode_changes SET version = version + 1, rewrites = rewrites + (new.id <= top_id), top_id = max(top_id, new.id); END;
CREATE TRIGGER IF NOT EXISTS episodes_changes_au AFTER UPDATE OF id, content, timestamp, session_id ON episodes BEGIN UPDATE episode_changes SET version = version + 1, rewrites = rewrites + 1, top_id = max(top_id, new.id); END;
CREATE TRIGGER IF NOT EXISTS episodes_changes_ad AFTER DELETE ON episodes BEGIN UPDATE episode_changes SET version = version + 1, deletions = deletions + 1; END;
)sql");
constexpr Piece kEpisodeChanges{"episode_changes", text_of(kEpisodeChangesScript)};

// The whole layout, each piece after those it refers to.
constexpr std::array kLayout{&kEpisodes, &kEpisodesSearch, &kSemanticNodes, &kImpressions, &kPreferences,
                             &kEmbeddings, &kLinks, &kNodeStrengths, &kCategories, &kTombstones, &kConflicts,
                             &kEmbeddingChanges, &kReviewedEpisodes, &kKnowledgeSearch, &kEpisodeChanges};

// Creates whatever of `pieces` the file lacks, in order, and fills the
// pieces that were missing from the rows the file holds.
Status create_missing(Connection& db, std::span<const Piece* const> pieces) {
  for (const Piece* piece : pieces) {
    bool missing = false;
    if (!piece->fill.empty()) {
      TARNU_ASSIGN_OR_RETURN(const std::int64_t present,
                             db.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = ?1",
                                                          piece->object));
      missing = present == 0;
    }
    TARNU_TRY(db.execute_batch(piece->create));
    if (missing) TARNU_TRY(db.execute_batch(piece->fill));
  }
  return ok();
}

// Columns that older layouts lack are added in place, the rows keeping their
// values and the new column its default. Before version 2, the category
// column and its index; before version 5, the supersession column.
constexpr std::string_view kAddCategoryColumn =
    "ALTER TABLE semantic_nodes ADD COLUMN category_id INTEGER REFERENCES categories(id); "
    "CREATE INDEX IF NOT EXISTS idx_semantic_category ON semantic_nodes(category_id);";
constexpr std::string_view kAddSupersededColumn =
    "ALTER TABLE semantic_nodes ADD COLUMN superseded_by INTEGER REFERENCES semantic_nodes(id);";

// Switching a file to WAL reads its header and then, within the same
// statement, upgrades to the write lock. SQLite never waits for a lock it
// upgrades to (two upgraders would wait on each other for ever), so when
// several processes open one new file at the same moment, all but one are
// told "database is locked" at once instead of after the busy timeout. The
// switch is retried here, with a short growing pause, for as long as the busy
// timeout would have waited. A file already in WAL takes no write lock.
Status enable_wal(Connection& db) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  std::chrono::milliseconds pause(1);
  for (;;) {
    Status switched = db.execute_batch("PRAGMA journal_mode = WAL;");
    if (switched.has_value() || !is_lock_timeout(switched.error()) || Clock::now() >= deadline) return switched;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

Result<std::int32_t> read_schema_version(Connection& db) {
  return db.query_value<std::int32_t>("PRAGMA user_version");
}

// A file that a newer build has stamped holds a layout this build does not
// know; writing to it (or stamping it back) could leave it unreadable to the
// build that made it.
Status check_not_newer(std::int32_t version) {
  if (version <= kSchemaVersion) return ok();
  return std::unexpected(TarnuError::invalid_input(
      "the database has schema version " + std::to_string(version) + ", newer than this build's " +
      std::to_string(kSchemaVersion) + ": open it with a newer tarnu"));
}

}  // namespace

Status init_db(Connection& db) {
  // Read first, under no lock but the read's own, so that a current file is
  // opened without a write and a newer one is refused before anything (the
  // switch to WAL included) touches it.
  TARNU_ASSIGN_OR_RETURN(const std::int32_t version, read_schema_version(db));
  TARNU_TRY(check_not_newer(version));
  // A file already in WAL is not written by the switch.
  TARNU_TRY(enable_wal(db));
  TARNU_TRY(db.execute_batch("PRAGMA foreign_keys = ON;"));
  TARNU_TRY(db.execute_batch("PRAGMA synchronous = NORMAL;"));
  // The full-text retriever's scoring functions live with the connection.
  TARNU_TRY(register_fts_functions(db));
  TARNU_TRY(create_term_vocabularies(db));
  if (version == kSchemaVersion) return ok();

  // The version is read again under the write lock, so a process that opens
  // the file while another creates or migrates it waits and then sees the
  // new layout instead of running the same steps again; and a failing step
  // leaves the file as it was.
  return transact(db, [](Connection& conn) -> Status {
    TARNU_ASSIGN_OR_RETURN(const std::int32_t current, read_schema_version(conn));
    TARNU_TRY(check_not_newer(current));
    if (current == kSchemaVersion) return ok();
    // A new file is made of the same pieces that complete a migrated one.
    TARNU_TRY(current == 0 ? create_missing(conn, kLayout) : run_migrations(conn, current));
    return conn.execute_batch("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  });
}

Status run_migrations(Connection& db, std::int32_t version) {
  if (version < 2) TARNU_TRY(db.execute_batch(kAddCategoryColumn));
  if (version < 5) TARNU_TRY(db.execute_batch(kAddSupersededColumn));
  // Each later step adds pieces, first creating those they refer to, which an
  // older file may lack.
  if (version < 7) TARNU_TRY(create_missing(db, std::array{&kEmbeddings, &kEmbeddingChanges}));
  if (version < 8) {
    TARNU_TRY(create_missing(db, std::array{&kEpisodes, &kReviewedEpisodes, &kSemanticNodes, &kPreferences,
                                            &kKnowledgeSearch}));
  }
  if (version < 9) TARNU_TRY(create_missing(db, std::array{&kEpisodes, &kEpisodeChanges}));
  // Then whatever else of the layout the file lacks, the turns' full-text
  // index among them, which is built over the turns present.
  return create_missing(db, kLayout);
}

Result<Connection> open_db(std::string_view path) {
  TARNU_ASSIGN_OR_RETURN(Connection db, Connection::open(path));
  TARNU_TRY(init_db(db));
  return db;
}

Result<Connection> open_memory_db() { return open_db(":memory:"); }

}  // namespace tarnu
