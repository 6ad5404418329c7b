#include "engine/src/schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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
  ASSERT_TRUE(db->execute("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
                          "VALUES ('n', 'fact', 0, 0)")
                  .has_value());
  ASSERT_TRUE(db->execute("INSERT INTO categories (label, prototype_node_id, created_at, last_updated) "
                          "VALUES ('c', 1, 0, 0)")
                  .has_value());
  Result<int> deleted = db->execute("DELETE FROM semantic_nodes WHERE id = 1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "database error in : FOREIGN KEY constraint failed");
}

// --- Other connections opening the same file ----------------------------------

class SchemaFileTest : public TempDirTest {
 protected:
  // Runs open_db on another thread while `holder` keeps the write lock a
  // moment longer, then commits the holder's transaction and returns what
  // open_db gave.
  Status open_while_held(Connection& holder) {
    Status opened = ok();
    std::thread other([&] {
      Result<Connection> db = open_db(path("memory.db"));
      if (!db.has_value()) opened = std::unexpected(db.error());
    });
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
  Connection holder = connect();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE").has_value());
  const Status opened = open_while_held(holder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(connect().query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
}

// A file migrated by another process while this one opens it is not migrated
// again (adding the same column twice would fail the open).
TEST_F(SchemaFileTest, AFileMigratedMeanwhileIsNotMigratedAgain) {
  Connection holder = connect();
  ASSERT_TRUE(holder
                  .execute_batch("PRAGMA journal_mode = WAL; "
                                 "CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY, category_id INTEGER); "
                                 "PRAGMA user_version = 4; "
                                 "BEGIN IMMEDIATE; "
                                 "ALTER TABLE semantic_nodes ADD COLUMN superseded_by INTEGER; "
                                 "PRAGMA user_version = 6;")
                  .has_value());
  const Status opened = open_while_held(holder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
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
  const Result<Connection> opened = open_db(path("memory.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "database error in : duplicate column name: superseded_by");
  EXPECT_EQ(old.query_value<std::int64_t>(
                "SELECT count(*) FROM pragma_table_info('semantic_nodes') WHERE name = 'category_id'"),
            0);
  EXPECT_EQ(old.query_value<std::int32_t>("PRAGMA user_version"), 1);
}


class SchemaOpenTest : public TempDirTest {
 protected:
  std::string bytes(std::string_view name) const {
    std::ifstream file(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
};

// A file stamped by a newer build is refused before anything touches it: not
// stamped back, not even switched to WAL.
TEST_F(SchemaOpenTest, ANewerFileIsRefusedAndLeftAsItWas) {
  const std::int32_t newer = kSchemaVersion + 2;
  {
    Connection file = connect();
    ASSERT_TRUE(file.execute_batch("CREATE TABLE from_the_future (x); PRAGMA user_version = " +
                                   std::to_string(newer) + ";")
                    .has_value());
  }
  const std::string before = bytes("memory.db");
  ASSERT_FALSE(before.empty());
  const Result<Connection> opened = open_db(path("memory.db"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), TarnuError::invalid_input("the database has schema version " + std::to_string(newer) +
                                                      ", newer than this build's " +
                                                      std::to_string(kSchemaVersion) + ": open it with a newer tarnu"));
  EXPECT_TRUE(bytes("memory.db") == before);
  EXPECT_EQ(connect().query_value<std::string>("PRAGMA journal_mode"), "delete");
}

// Opening a current file writes nothing: neither the file nor the log that
// another connection's uncheckpointed writes are in changes.
TEST_F(SchemaOpenTest, OpeningACurrentFileWritesNothing) {
  Result<Connection> first = open_db(path("memory.db"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->execute_batch("INSERT INTO episodes (content, role, session_id, timestamp) "
                                   "VALUES ('kept', 'user', 's', 1)")
                  .has_value());
  const std::string file = bytes("memory.db");
  const std::string log = bytes("memory.db-wal");
  ASSERT_FALSE(log.empty());

  Result<Connection> second = open_db(path("memory.db"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->query_value<std::int32_t>("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(second->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(bytes("memory.db") == file);
  EXPECT_EQ(bytes("memory.db-wal").size(), log.size());
  EXPECT_TRUE(bytes("memory.db-wal") == log);
}

}  // namespace
}  // namespace tarnu
