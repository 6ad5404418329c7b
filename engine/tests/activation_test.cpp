#include "engine/src/graph/activation.hpp"

#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

constexpr NodeRef kA{NodeKind::kEpisode, 1};
constexpr NodeRef kB{NodeKind::kEpisode, 2};
constexpr NodeRef kC{NodeKind::kSemantic, 3};
constexpr NodeRef kD{NodeKind::kPreference, 4};

// The settings the query pipeline spreads with.
constexpr float kThreshold = 0.1f;
constexpr float kDecay = 0.6f;

class ActivationTest : public StoreTest {
 protected:
  void link(NodeRef source, NodeRef target, float weight) {
    ASSERT_TRUE(create_link(db(), source, target, weight, LinkType::kCoRetrieval).has_value());
  }

  ActivationMap spread(std::vector<NodeRef> seeds, std::uint32_t depth, float threshold = kThreshold) {
    Result<ActivationMap> map = spread_activation(db(), seeds, depth, threshold, kDecay);
    EXPECT_TRUE(map.has_value()) << error_message(map);
    return map.value_or(ActivationMap{});
  }
};

TEST_F(ActivationTest, SeedsAloneStartAtOnePerOccurrence) {
  link(kA, kB, 0.9f);
  EXPECT_TRUE(spread({}, 3).empty());
  EXPECT_EQ(spread({kA, kB, kA}, 0), (ActivationMap{{kA, 2.0f}, {kB, 1.0f}}));
  // A node that is only ever a target spreads nothing: links run forward.
  EXPECT_EQ(spread({kB}, 2), (ActivationMap{{kB, 1.0f}}));
}

TEST_F(ActivationTest, SpreadsAlongForwardWeightsAndDropsWhatStaysBelowTheThreshold) {
  link(kA, kB, 0.5f);
  link(kA, kC, 0.01f);  // 0.006 is below the minimum spread of 0.01
  link(kA, kD, 0.1f);   // 0.06 passes the minimum spread, not the final threshold
  EXPECT_EQ(spread({kA}, 1), (ActivationMap{{kA, 1.0f}, {kB, 0.5f * 1.0f * kDecay}}));
  // With a lower threshold D survives, and C's spread is still too small.
  EXPECT_EQ(spread({kA}, 1, 0.05f), (ActivationMap{{kA, 1.0f}, {kB, 0.5f * kDecay}, {kD, 0.1f * kDecay}}));
}

TEST_F(ActivationTest, RoundsReadTheActivationsFromBeforeTheRound) {
  // A cycle: in round 2 A and B both spread what they had after round 1.
  link(kA, kB, 1.0f);
  link(kB, kA, 1.0f);
  const ActivationMap map = spread({kA}, 2);
  EXPECT_FLOAT_EQ(map.at(kA), 1.0f + 0.6f * 0.6f);
  EXPECT_FLOAT_EQ(map.at(kB), 0.6f + 0.6f);
}

TEST_F(ActivationTest, ContributionsAddUpToTheCeiling) {
  link(kA, kC, 1.0f);
  link(kB, kC, 1.0f);
  EXPECT_FLOAT_EQ(spread({kA, kB}, 1).at(kC), 1.2f);
  // Four paths would give C 2.4; a merge never leaves more than 2.0.
  const NodeRef more[] = {{NodeKind::kEpisode, 10}, {NodeKind::kEpisode, 11}};
  for (NodeRef source : more) link(source, kC, 1.0f);
  EXPECT_EQ(spread({kA, kB, more[0], more[1]}, 1).at(kC), kActivationCeiling);
}

TEST_F(ActivationTest, AnyDepthEndsOnceTheActivationsSettle) {
  // A cycle saturates at the ceiling after a few hundred rounds; a depth of
  // 2^32 - 1 then gives the same map without running billions of rounds.
  link(kA, kB, 1.0f);
  link(kB, kA, 0.5f);
  link(kB, kC, 0.002f);  // even from the ceiling its spread is below the minimum
  const ActivationMap settled = spread({kA}, 1000, 0.05f);
  EXPECT_EQ(settled, (ActivationMap{{kA, 2.0f}, {kB, 2.0f}}));
  EXPECT_EQ(spread({kA}, 4294967295u, 0.05f), settled);
  // Short of the fixed point, the rounds still count one by one.
  EXPECT_LT(spread({kA}, 3, 0.05f).at(kB), 2.0f);
}

TEST_F(ActivationTest, CoRetrievalLinksCarryActivationOnlyOnceConfirmed) {
  link(kA, kB, 0.9f);  // co_retrieval, returned together once
  ASSERT_TRUE(create_link(db(), kA, kC, 0.5f, LinkType::kTemporal).has_value());
  const std::vector<NodeRef> seeds = {kA};
  const auto spread_with = [&](std::uint32_t minimum) {
    return spread_activation(db(), seeds, 1, kThreshold, kDecay, minimum).value_or(ActivationMap{});
  };
  const ActivationMap all = {{kA, 1.0f}, {kB, 0.9f * kDecay}, {kC, 0.5f * kDecay}};
  // A minimum of 0 or 1 is the plain walk.
  EXPECT_EQ(spread_with(0), all);
  EXPECT_EQ(spread_with(1), all);
  // Below the count the co_retrieval link weighs nothing; other types count.
  EXPECT_EQ(spread_with(3), (ActivationMap{{kA, 1.0f}, {kC, 0.5f * kDecay}}));
  exec("UPDATE links SET activation_count = 3 WHERE link_type = 'co_retrieval'");
  EXPECT_EQ(spread_with(3), all);

  // A node whose only links are unconfirmed spreads nothing at all.
  link(kD, kB, 1.0f);
  const std::vector<NodeRef> lone = {kD};
  EXPECT_EQ(spread_activation(db(), lone, 1, kThreshold, kDecay, 2).value_or(ActivationMap{}),
            (ActivationMap{{kD, 1.0f}}));
}

TEST_F(ActivationTest, ALinkReadFailureFailsTheWholeSpread) {
  link(kA, kB, 0.5f);
  exec("DROP TABLE links");
  const std::vector<NodeRef> seeds = {kA};
  EXPECT_EQ(error_message(spread_activation(db(), seeds, 1, kThreshold, kDecay)),
            "database error in : no such table: links");
}

}  // namespace
}  // namespace tarnu
