// The full-text index of the knowledge follows its two tables through every
// way the engine writes them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lifecycle/perfuming.hpp"
#include "engine/src/lifecycle/transformation.hpp"
#include "engine/src/managers/admin.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

class KnowledgeIndexTest : public StoreTest {
 protected:
  // The index's row ids matching `match`, ascending.
  std::vector<std::int64_t> indexed(std::string_view match) {
    Result<std::vector<std::int64_t>> rows =
        db().query_rows("SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH ?1 ORDER BY rowid",
                        [](const Row& row) { return row.get<std::int64_t>(0); }, match);
    EXPECT_TRUE(rows.has_value()) << match << ": " << error_message(rows);
    return rows.value_or(std::vector<std::int64_t>{});
  }

  // FTS5's own check of the whole index against the texts of both tables.
  void expect_consistent() { exec("INSERT INTO knowledge_fts(knowledge_fts, rank) VALUES ('integrity-check', 1)"); }

  // Perfumes one impression of `domain`; from the fifth on the domain has a
  // preference, made or reinforced.
  void impression(std::string_view domain, std::string_view observation) {
    const std::array impressions = {NewImpression{std::string(domain), std::string(observation), 0.5f}};
    const Result<PerfumingReport> report = perfume(db(), impressions);
    ASSERT_TRUE(report.has_value()) << error_message(report);
  }
};

using Ids = std::vector<std::int64_t>;

TEST_F(KnowledgeIndexTest, FollowsEveryChangeOfTheKnowledge) {
  const NodeId lisbon = fact("Anna lives in Lisbon");
  const NodeId porto = fact("Anna studied in Porto");
  EXPECT_EQ(indexed("anna"), (Ids{2 * lisbon, 2 * porto}));

  // A changed text replaces the old one.
  exec("UPDATE semantic_nodes SET content = 'Anna moved to Madrid' WHERE id = " + std::to_string(porto));
  EXPECT_TRUE(indexed("porto").empty());
  EXPECT_EQ(indexed("madrid"), (Ids{2 * porto}));

  // A preference crystallises from the fifth impression, and is found by
  // its domain and its text; reinforcing it changes its numbers only.
  for (int i = 0; i < 5; ++i) impression("travel", "asked for a window seat");
  const std::int64_t seats = scalar("SELECT id FROM preferences");
  EXPECT_EQ(indexed("travel"), (Ids{2 * seats + 1}));
  EXPECT_EQ(indexed("window seat"), (Ids{2 * seats + 1}));
  impression("travel", "chose the aisle this time");
  EXPECT_EQ(scalar("SELECT evidence_count FROM preferences"), 2);
  EXPECT_EQ(indexed("window"), (Ids{2 * seats + 1}));
  EXPECT_TRUE(indexed("aisle").empty());
  expect_consistent();

  // The deletions of duplicate merging (one node) and forgetting (many).
  ASSERT_TRUE(delete_node(db(), lisbon).has_value());
  EXPECT_TRUE(indexed("lisbon").empty());
  const std::array many = {porto};
  ASSERT_TRUE(transact(db(), [&](Connection& conn) { return delete_nodes(conn, many); }).has_value());
  EXPECT_TRUE(indexed("anna").empty());

  // A faded preference is pruned by transformation.
  exec("UPDATE preferences SET confidence = 0.01");
  ASSERT_TRUE(transact(db(), [](Connection& conn) { return transform(conn); }).has_value());
  EXPECT_TRUE(indexed("travel").empty());
  expect_consistent();

  // Emptying the memory empties the index.
  fact("Anna lives in Lisbon");
  ASSERT_TRUE(store_preference(db(), "food", "likes spicy dishes", 0.5f).has_value());
  PurgeFilter all;
  all.selector = PurgeFilter::All{};
  ASSERT_TRUE(Admin(memory()).purge(all).has_value());
  EXPECT_TRUE(indexed("anna OR food OR spicy").empty());
  expect_consistent();
}

}  // namespace
}  // namespace tarnu
