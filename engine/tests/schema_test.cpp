/*
 * Tests of the database schema and of opening a database file: a new database's version and
 * settings, the foreign keys, the trigger-kept change counter of the embeddings, and upgrades from
 * older files. Most file tests build an older or foreign layout through a plain connection, then
 * call open_db and check what it added, kept or refused. The concurrency tests hold the write lock
 * in one connection while open_db runs on a second thread, so the open has to wait for the commit
 * rather than fail. The last tests compare raw file bytes before and after an open to show when
 * nothing was written.
 */
#include "engine/src/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/temp_dir.hpp"

namespace tarnu {
namespace {

TEST(SchemaTest, NewDatabaseIsAtTheCurrentVersion) {
  Result<Connection> db = open_memory_db();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(db->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  // Settings and schema are idempotent: running them again changes nothing.
  EXPECT_TRUE(init_db(*db).has_value());
}

TEST(SchemaTest, DeletingACategoryPrototypeViolatesForeignKeys) {
  Result<Connection> db = open_memory_db();
  ASSERT_TRUE(db.has_value());
  // Inserts semantic node 1, so that the category below can name it as its prototype.
  ASSERT_TRUE(db->execute("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
                          "VALUES ('n', 'fact', 0, 0)")
                  .has_value());
  ASSERT_TRUE(db->execute("INSERT INTO categories (label, prototype_node_id, created_at, last_updated) "
                          "VALUES ('c', 1, 0, 0)")
                  .has_value());
  // The category still points at node 1, so with foreign keys on this delete must fail with
  // SQLite's constraint message rather than leave the category dangling.
  Result<int> deleted = db->execute("DELETE FROM semantic_nodes WHERE id = 1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "database error in : FOREIGN KEY constraint failed");
}

// --- The change counter of the embeddings ---------------------------------------

struct Counter {
  std::int64_t version = 0;
  std::int64_t deletions = 0;
  std::int64_t rewrites = 0;
  std::int64_t top_id = 0;
  friend bool operator==(const Counter&, const Counter&) = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the four
// fields instead of raw bytes.
void PrintTo(const Counter& c, std::ostream* os) {
  *os << "{version " << c.version << ", deletions " << c.deletions << ", rewrites " << c.rewrites << ", top_id "
      << c.top_id << "}";
}

// Reads the counter row; if the read fails it records a failure and returns all -1, which no
// expected counter equals, so the caller's comparison fails too instead of passing on zeros.
Counter counter(Connection& db) {
  Result<Counter> c = db.query_one("SELECT version, deletions, rewrites, top_id FROM embedding_changes",
                                   [](const Row& row) -> Result<Counter> {
                                     Counter out;
                                     TARNU_TRY(row.read_all(out.version, out.deletions, out.rewrites, out.top_id));
                                     return out;
                                   });
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c.value_or(Counter{-1, -1, -1, -1});
}

// One row change to run against three known embeddings, with the counter expected afterwards.
struct CounterCase {
  const char* name;
  const char* sql;
  Counter after;  // from {version 3, deletions 0, rewrites 0, top_id 3}
};

// Prints only the case name in failure messages.
void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class EmbeddingCounterTest : public testing::TestWithParam<CounterCase> {};

// Every change of the embeddings table moves the counter, in the same
// transaction; nothing else does.
TEST_P(EmbeddingCounterTest, MovesWithEveryChangeOfTheTable) {
  Result<Connection> db = open_memory_db();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // Before any embedding exists every field of the counter is zero.
  EXPECT_EQ(counter(*db), (Counter{0, 0, 0, 0}));
  // Three inserts get ids 1 to 3: each adds one to version and top_id follows the highest id,
  // giving {3, 0, 0, 3}.
  ASSERT_TRUE(db->execute_batch("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES "
                                "('episode', 1, x'00', 0), ('episode', 2, x'00', 0), ('semantic', 1, x'00', 0)")
                  .has_value());
  ASSERT_EQ(counter(*db), (Counter{3, 0, 0, 3}));
  const Status ran = db->execute_batch(GetParam().sql);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(counter(*db), GetParam().after);
}

// From the expected values: each inserted, updated or deleted row adds one to version. An insert
// above top_id raises it, while an insert at or below it counts as a rewrite, as replace_by_id and
// insert_below show. Each deleted row adds a deletion, so delete_all gives {6, 3, 0, 3}. Each
// updated row adds a rewrite and may raise top_id, as update_id moving id 1 to 10 shows. A
// rolled-back batch or writes to other tables leave {3, 0, 0, 3}.
INSTANTIATE_TEST_SUITE_P(
    Changes, EmbeddingCounterTest,
    testing::Values(
        CounterCase{"append", "INSERT INTO embeddings (node_type, node_id, embedding, created_at) "
                              "VALUES ('episode', 3, x'00', 0)", {4, 0, 0, 4}},
        CounterCase{"replace", "INSERT OR REPLACE INTO embeddings (node_type, node_id, embedding, created_at) "
                               "VALUES ('episode', 1, x'01', 0)", {4, 0, 0, 4}},
        CounterCase{"replace_by_id", "INSERT OR REPLACE INTO embeddings (id, node_type, node_id, embedding, created_at) "
                                     "VALUES (3, 'episode', 9, x'01', 0)", {4, 0, 1, 3}},
        CounterCase{"insert_below", "DELETE FROM embeddings WHERE id = 2; "
                                    "INSERT INTO embeddings (id, node_type, node_id, embedding, created_at) "
                                    "VALUES (2, 'episode', 9, x'01', 0)", {5, 1, 1, 3}},
        CounterCase{"delete_all", "DELETE FROM embeddings", {6, 3, 0, 3}},
        CounterCase{"update", "UPDATE embeddings SET embedding = x'02' WHERE id <= 2", {5, 0, 2, 3}},
        CounterCase{"update_id", "UPDATE embeddings SET id = 10 WHERE id = 1", {4, 0, 1, 10}},
        CounterCase{"rolled_back", "BEGIN; DELETE FROM embeddings; INSERT INTO embeddings "
                                   "(node_type, node_id, embedding, created_at) VALUES ('episode', 5, x'00', 0); "
                                   "ROLLBACK", {3, 0, 0, 3}},
        CounterCase{"other_tables", "INSERT INTO episodes (content, role, session_id, timestamp) "
                                    "VALUES ('x', 'user', 's', 0); "
                                    "INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('episode', 1, 0); "
                                    "DELETE FROM episodes", {3, 0, 0, 3}}),
    [](const testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

// --- Other connections opening the same file ----------------------------------

class SchemaFileTest : public TempDirTest {
 protected:
  // Runs open_db on another thread while `holder` keeps the write lock a
  // moment longer, then commits the holder's transaction and returns what
  // open_db gave.
  Status open_while_held(Connection& holder) {
    // Written only by the other thread and read only after join, which orders the write before the
    // read.
    Status opened = ok();
    std::thread other([&] {
      Result<Connection> db = open_db(path("memory.db"));
      if (!db.has_value()) opened = std::unexpected(db.error());
    });
    // Long enough for open_db to be blocked on the lock when the holder commits; if the open
    // failed at once instead of waiting, opened would carry that error.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holder.execute_batch("COMMIT").has_value());
    other.join();
    return opened;
  }
};

// Switching a new file to WAL upgrades a read lock to the write lock, which
// SQLite reports as locked at once rather than waiting; the open must wait
// for the other process all the same.
TEST_F(SchemaFileTest, OpeningANewFileWaitsForAnotherWriter) {
  // The holder takes the write lock on a file that has no schema yet, before open_db tries to
  // create one.
  Connection holder = connect();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE").has_value());
  const Status opened = open_while_held(holder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // A separate connection sees the schema the waiting open created once the lock was freed.
  EXPECT_EQ(connect().query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
}

// A file migrated by another process while this one opens it is not migrated
// again (adding the same column twice would fail the open).
TEST_F(SchemaFileTest, AFileMigratedMeanwhileIsNotMigratedAgain) {
  Connection holder = connect();
  // Builds a version 4 file in WAL mode, then, inside a transaction still open, adds superseded_by
  // and stamps the current version; the open on the other thread must read the version after this
  // commit and skip that step.
  ASSERT_TRUE(holder
                  .execute_batch("PRAGMA journal_mode = WAL; "
                                 "CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY, category_id INTEGER); "
                                 "PRAGMA user_version = 4; "
                                 "BEGIN IMMEDIATE; "
                                 "ALTER TABLE semantic_nodes ADD COLUMN superseded_by INTEGER; "
                                 "PRAGMA user_version = " +
                                 std::to_string(kSchemaVersion) + ";")
                  .has_value());
  const Status opened = open_while_held(holder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // Exactly one superseded_by column: the migration was not run a second time.
  EXPECT_EQ(connect().query_value<std::int64_t>(
                "SELECT count(*) FROM pragma_table_info('semantic_nodes') WHERE name = 'superseded_by'"),
            1);
}

// A migration step that fails leaves the steps before it undone as well.
TEST_F(SchemaFileTest, AFailedMigrationChangesNothing) {
  Connection old = connect();
  // Version 1 lacks both columns; the second step cannot add its column
  // because a column of that name is already there.
  ASSERT_TRUE(old.execute_batch("CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY, superseded_by INTEGER); "
                                "PRAGMA user_version = 1;")
                  .has_value());
  // The second migration step fails, so the open fails with SQLite's duplicate-column error.
  const Result<Connection> opened = open_db(path("memory.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "database error in : duplicate column name: superseded_by");
  // category_id, added by the first step, is absent, so that step was rolled back with the failing
  // one; the version stays 1 as well.
  EXPECT_EQ(old.query_value<std::int64_t>(
                "SELECT count(*) FROM pragma_table_info('semantic_nodes') WHERE name = 'category_id'"),
            0);
  EXPECT_EQ(old.query_value<std::int32_t>("PRAGMA user_version"), 1);
}

// A file of the layout before the counter gains it when opened, counting
// from the rows it holds, and its triggers move it in every connection.
TEST_F(SchemaFileTest, OpeningAnOlderFileAddsTheEmbeddingCounter) {
  {
    Result<Connection> db = open_db(path("memory.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Makes a current file, strips the counter table and its three triggers, and stamps version 6;
    // of ids 1 to 3 only 1 and 3 remain after the delete.
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER embeddings_changes_ai; DROP TRIGGER embeddings_changes_au; "
                                  "DROP TRIGGER embeddings_changes_ad; DROP TABLE embedding_changes; "
                                  "INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES "
                                  "('episode', 1, x'00', 0), ('episode', 2, x'00', 0), ('episode', 3, x'00', 0); "
                                  "DELETE FROM embeddings WHERE id = 2; "
                                  "PRAGMA user_version = 6;")
                    .has_value());
  }
  Result<Connection> db = open_db(path("memory.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  // The rebuilt counter starts at version 0 with top_id 3, the highest id still present, and
  // counts no deletions, because the earlier delete happened before it existed.
  EXPECT_EQ(counter(*db), (Counter{0, 0, 0, 3}));
  // This connection does not go through open_db; the triggers live in the file, so they still
  // fire: the insert of id 4 makes version 1 and top_id 4, and the delete of id 1 makes version 2
  // with one deletion.
  Connection plain = connect();
  ASSERT_TRUE(plain.execute_batch("INSERT INTO embeddings (node_type, node_id, embedding, created_at) "
                                  "VALUES ('episode', 4, x'00', 0); DELETE FROM embeddings WHERE id = 1")
                  .has_value());
  EXPECT_EQ(counter(*db), (Counter{2, 1, 0, 4}));
}

// A file of the layout before the table of reviewed turns gains it, and its
// trigger, when opened; its turns are kept and none counts as reviewed.
TEST_F(SchemaFileTest, OpeningAVersionSevenFileAddsTheReviewedTurns) {
  {
    Result<Connection> db = open_db(path("memory.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Strips the table of reviewed turns and its trigger, stamps version 7 and adds episodes 1 and
    // 2.
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER episodes_reviewed_ad; DROP TABLE reviewed_episodes; "
                                  "INSERT INTO episodes (content, role, session_id, timestamp) VALUES "
                                  "('a', 'user', 's', 1), ('b', 'user', 's', 2); "
                                  "PRAGMA user_version = 7;")
                    .has_value());
  }
  Result<Connection> db = open_db(path("memory.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  // The old turns are kept, but none is marked reviewed after the upgrade.
  EXPECT_EQ(db->query_value<std::int64_t>("SELECT count(*) FROM reviewed_episodes"), 0);
  ASSERT_TRUE(db->execute_batch("INSERT INTO reviewed_episodes VALUES (1, 0), (2, 0); DELETE FROM episodes WHERE id = 1")
                  .has_value());
  // 21 packs the largest remaining episode id (2) and the row count (1): the trigger removed
  // episode 1's reviewed row when the episode was deleted.
  EXPECT_EQ(db->query_value<std::int64_t>("SELECT max(episode_id) * 10 + count(*) FROM reviewed_episodes"), 21);
}

// A file of the layout before the knowledge index gains it when opened, with
// the knowledge it already holds indexed.
TEST_F(SchemaFileTest, OpeningAnOlderFileIndexesItsKnowledge) {
  {
    Result<Connection> db = open_db(path("memory.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Strips the knowledge index, its six triggers and its view, then adds two facts and one
    // preference that the upgrade must index.
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER knowledge_fts_semantic_ai; DROP TRIGGER knowledge_fts_semantic_ad; "
                                  "DROP TRIGGER knowledge_fts_semantic_au; DROP TRIGGER knowledge_fts_preference_ai; "
                                  "DROP TRIGGER knowledge_fts_preference_ad; DROP TRIGGER knowledge_fts_preference_au; "
                                  "DROP TABLE knowledge_fts; DROP VIEW knowledge_texts; "
                                  "INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
                                  "VALUES ('Anna lives in Lisbon', 'fact', 0, 0), ('Anna likes tea', 'fact', 0, 0); "
                                  "INSERT INTO preferences (domain, preference, first_observed, last_reinforced) "
                                  "VALUES ('food', 'likes spicy dishes', 0, 0); "
                                  "PRAGMA user_version = 7;")
                    .has_value());
  }
  Result<Connection> db = open_db(path("memory.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  // Returns the index rowids matching an FTS5 expression in ascending order, or an empty list if
  // the query fails.
  const auto matching = [&](std::string_view match) {
    return db->query_rows("SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH ?1 ORDER BY rowid",
                          [](const Row& row) { return row.get<std::int64_t>(0); }, match)
        .value_or(std::vector<std::int64_t>{});
  };
  // Both facts naming Anna match; the preference matches on its domain and text words together, so
  // the domain is indexed with the text.
  EXPECT_EQ(matching("anna"), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(matching("food spicy"), (std::vector<std::int64_t>{3}));
  // FTS5's integrity-check command, which fails if the index does not agree with its content.
  EXPECT_TRUE(db->execute_batch("INSERT INTO knowledge_fts(knowledge_fts, rank) VALUES ('integrity-check', 1)")
                  .has_value());
}

class SchemaOpenTest : public TempDirTest {
 protected:
  // The whole file as raw bytes; a file that cannot be opened gives an empty string.
  std::string bytes(std::string_view name) const {
    std::ifstream file(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
};

// A file stamped by a newer build is refused before anything touches it: not
// stamped back, not even switched to WAL.
TEST_F(SchemaOpenTest, ANewerFileIsRefusedAndLeftAsItWas) {
  // Two versions ahead of this build, so the open must refuse the file and not migrate it.
  const std::int32_t newer = kSchemaVersion + 2;
  {
    // A plain connection leaves the file in SQLite's default rollback-journal mode.
    Connection file = connect();
    ASSERT_TRUE(file.execute_batch("CREATE TABLE from_the_future (x); PRAGMA user_version = " +
                                   std::to_string(newer) + ";")
                    .has_value());
  }
  const std::string before = bytes("memory.db");
  // A non-empty snapshot, so that the byte comparison below means something.
  ASSERT_FALSE(before.empty());
  const Result<Connection> opened = open_db(path("memory.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), TarnuError::invalid_input("the database has schema version " + std::to_string(newer) +
                                                      ", newer than this build's " +
                                                      std::to_string(kSchemaVersion) + ": open it with a newer tarnu"));
  EXPECT_TRUE(bytes("memory.db") == before);
  // The journal mode is still delete, so the refused open never switched the file to WAL.
  EXPECT_EQ(connect().query_value<std::string>("PRAGMA journal_mode"), "delete");
}

// Opening a current file writes nothing: neither the file nor the log that
// another connection's uncheckpointed writes are in changes.
TEST_F(SchemaOpenTest, OpeningACurrentFileWritesNothing) {
  Result<Connection> first = open_db(path("memory.db"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The row stays in the WAL file while first is open, which the non-empty log check confirms.
  ASSERT_TRUE(first->execute_batch("INSERT INTO episodes (content, role, session_id, timestamp) "
                                   "VALUES ('kept', 'user', 's', 1)")
                  .has_value());
  const std::string file = bytes("memory.db");
  const std::string log = bytes("memory.db-wal");
  ASSERT_FALSE(log.empty());

  // A second open of a current file must neither migrate nor checkpoint: the main file and the log
  // stay byte for byte the same.
  Result<Connection> second = open_db(path("memory.db"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(second->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(bytes("memory.db") == file);
  // Checking the size first gives a readable failure before the full byte comparison.
  EXPECT_EQ(bytes("memory.db-wal").size(), log.size());
  EXPECT_TRUE(bytes("memory.db-wal") == log);
}

}  // namespace
}  // namespace tarnu
