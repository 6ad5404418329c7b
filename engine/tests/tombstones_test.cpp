/*
 * Tests that record_tombstone writes one row per call with the given kind, id and reason, stamped
 * with a deletion time it takes itself. The rows are read back in insertion order, through
 * read_tombstone, into Tombstone values and checked field by field.
 */
#include "engine/src/store/tombstones.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/clock.hpp"
#include "engine/src/schema.hpp"

namespace tarnu {
namespace {

// Holds one row of the SELECT below, field for field in column order; reason is optional because a
// tombstone can be recorded without one, and the column is then NULL.
struct Tombstone {
  std::string kind;
  std::int64_t id = 0;
  std::int64_t deleted_at = 0;
  std::optional<std::string> reason;
};

// Reads columns by position, so indices 0 to 3 must match the order of the SELECT's column list;
// the first failing get returns its error through the macro.
Result<Tombstone> read_tombstone(const Row& row) {
  TARNU_ASSIGN_OR_RETURN(std::string kind, row.get<std::string>(0));
  TARNU_ASSIGN_OR_RETURN(std::int64_t id, row.get<std::int64_t>(1));
  TARNU_ASSIGN_OR_RETURN(std::int64_t deleted_at, row.get<std::int64_t>(2));
  TARNU_ASSIGN_OR_RETURN(std::optional<std::string> reason, row.get<std::optional<std::string>>(3));
  return Tombstone{std::move(kind), id, deleted_at, std::move(reason)};
}

TEST(TombstonesTest, RecordKindIdReasonAndTime) {
  Result<Connection> db = open_memory_db();
  ASSERT_TRUE(db.has_value());
  // before and after bracket the calls, because deleted_at comes from the clock inside
  // record_tombstone and can only be checked to lie between the two readings.
  const std::int64_t before = unix_now();
  ASSERT_TRUE(record_tombstone(*db, "semantic", -3, "dedup/transform").has_value());
  ASSERT_TRUE(record_tombstone(*db, "episode", 9, std::nullopt).has_value());
  const std::int64_t after = unix_now();

  Result<std::vector<Tombstone>> rows =
      db->query_rows("SELECT node_type, node_id, deleted_at, reason FROM tombstones ORDER BY id", read_tombstone);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].kind, "semantic");
  EXPECT_EQ((*rows)[0].id, -3);
  EXPECT_EQ((*rows)[0].reason, "dedup/transform");
  EXPECT_EQ((*rows)[1].kind, "episode");
  EXPECT_EQ((*rows)[1].reason, std::nullopt);
  for (const Tombstone& t : *rows) {
    EXPECT_GE(t.deleted_at, before);
    EXPECT_LE(t.deleted_at, after);
  }
}

}  // namespace
}  // namespace tarnu
