// Supersession in the store: what deleting or merging knowledge does to the
// chains of replaced knowledge, and how contradictions found by a batch are
// resolved.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/src/lifecycle/contradictions.hpp"
#include "engine/src/lifecycle/transformation.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/supersession.hpp"
#include "engine/tests/lifecycle_fixture.hpp"

namespace tarnu {
namespace {

class SupersessionTest : public LifecycleTest {
 protected:
  // x replaced by y, recorded as consolidation records it.
  void replace(NodeId x, NodeId y) {
    const Status done = record_supersession(db(), x, y, y, 0.9, 100);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  std::vector<NodeId> history(NodeId id) {
    Result<std::vector<SemanticNode>> nodes = supersession_history(db(), id);
    EXPECT_TRUE(nodes.has_value()) << nodes.error().message();
    std::vector<NodeId> ids;
    for (const SemanticNode& node : nodes.value_or(std::vector<SemanticNode>{})) ids.push_back(node.id);
    return ids;
  }

  std::int64_t replaced_by(NodeId id) {
    return scalar("SELECT coalesce(superseded_by, 0) FROM semantic_nodes WHERE id = " + std::to_string(id));
  }

  std::int64_t conflicts_naming(NodeId id) {
    const std::string n = std::to_string(id);
    return scalar("SELECT count(*) FROM conflicts WHERE " + n + " IN (node_a_id, node_b_id, winner_id)");
  }
};

TEST_F(SupersessionTest, DeletingTheMiddleOfAChainHandsItsPastToItsReplacement) {
  const NodeId leeds = fact("I live in Leeds");
  const NodeId lisbon = fact("I live in Lisbon");
  const NodeId porto = fact("I live in Porto");
  replace(leeds, lisbon);
  replace(lisbon, porto);
  EXPECT_EQ(history(porto), (std::vector<NodeId>{leeds, lisbon, porto}));

  ASSERT_TRUE(delete_nodes(db(), std::vector<NodeId>{lisbon}).has_value());
  EXPECT_EQ(replaced_by(leeds), porto);
  EXPECT_EQ(history(porto), (std::vector<NodeId>{leeds, porto}));
  EXPECT_EQ(conflicts_naming(lisbon), 0);
  // The conflict Leeds lost now names Porto, and the graph shows the link.
  EXPECT_EQ(scalar("SELECT count(*) FROM conflicts WHERE node_a_id = " + std::to_string(leeds) +
                   " AND node_b_id = " + std::to_string(porto) + " AND winner_id = " + std::to_string(porto)),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'supersedes' AND source_id = " +
                   std::to_string(porto) + " AND target_id = " + std::to_string(leeds)),
            1);
  const Result<SemanticNode> read = get_semantic_node(db(), leeds);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->superseded_at, std::optional<std::int64_t>(100));
}

TEST_F(SupersessionTest, DeletingTheLiveEndMakesWhatItReplacedLiveAgain) {
  const NodeId a = fact("a");
  const NodeId b = fact("b");
  const NodeId c = fact("c");
  replace(a, b);
  replace(b, c);
  // Deleting two neighbours at once: a's replacement is gone, and so is the
  // one after it.
  ASSERT_TRUE(delete_nodes(db(), std::vector<NodeId>{b, c}).has_value());
  EXPECT_EQ(replaced_by(a), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM conflicts"), 0);
  EXPECT_EQ(history(a), (std::vector<NodeId>{a}));
}

TEST_F(SupersessionTest, AMergedDuplicateHandsItsPastToTheKeeper) {
  const NodeId old_fact = fact("old");
  const NodeId duplicate = fact("new, said twice");
  const NodeId keeper = fact("new");
  replace(old_fact, duplicate);
  ASSERT_TRUE(merge_away_node(db(), duplicate, keeper).has_value());
  EXPECT_EQ(replaced_by(old_fact), keeper);
  EXPECT_EQ(history(keeper), (std::vector<NodeId>{old_fact, keeper}));
  EXPECT_EQ(conflicts_naming(duplicate), 0);
}

TEST_F(SupersessionTest, TransformationMergesNoLiveKnowledgeWithSuperseded) {
  // Three nodes with the same vector: two superseded, one live.
  const NodeId first = node({1.0f, 0.0f}, "I live in Leeds");
  const NodeId again = node({1.0f, 0.0f}, "I live in Leeds, I said");
  const NodeId live = node({1.0f, 0.0f}, "I live in Porto");
  replace(first, live);
  replace(again, live);
  const Result<TransformationReport> report = transform(db());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The two superseded ones merge with each other, never with the live one.
  EXPECT_EQ(report->duplicates_merged, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 2);
  EXPECT_EQ(replaced_by(first), live);
  EXPECT_EQ(history(live), (std::vector<NodeId>{first, live}));
  EXPECT_EQ(conflicts_naming(again), 0);
}

TEST_F(SupersessionTest, TheKnowledgeOfLaterTurnsWinsWhicheverCameFirst) {
  const EpisodeId early = episode(1000);
  const EpisodeId late = episode(2000);
  // The stored node comes from the later turn; the batch's from the earlier.
  const Result<NodeId> stored = store_semantic_node(db(), proposal("live in Porto", {late}));
  const Result<NodeId> imported = store_semantic_node(db(), proposal("live in Lisbon", {early}));
  ASSERT_TRUE(stored.has_value() && imported.has_value());
  const std::vector<Contradiction> found{{0, *stored, 0, 0.7}};
  const std::vector<std::optional<NodeId>> written{*imported};
  const Result<std::uint32_t> resolved = resolve_contradictions(db(), found, written);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, 1u);
  EXPECT_EQ(replaced_by(*imported), *stored);
  EXPECT_EQ(replaced_by(*stored), 0);
  EXPECT_EQ(scalar("SELECT node_a_id * 1000 + node_b_id * 10 + (winner_id = node_a_id) FROM conflicts"),
            *stored * 1000 + *imported * 10 + 1);
  // The same pair again: the loser is no longer live, nothing more happens.
  EXPECT_EQ(resolve_contradictions(db(), found, written).value_or(9), 0u);
}

}  // namespace
}  // namespace tarnu
