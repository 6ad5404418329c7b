#include "engine/src/retrieval/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/src/retrieval/rerank.hpp"

namespace tarnu {
namespace {

constexpr NodeRef kX{NodeKind::kEpisode, 1};
constexpr NodeRef kY{NodeKind::kSemantic, 1};
constexpr NodeRef kZ{NodeKind::kEpisode, 3};

std::vector<ScoredNode> ranked(std::vector<NodeRef> nodes) {
  std::vector<ScoredNode> list;
  // The scores are deliberately inverted: fusion must use positions only.
  for (std::size_t i = 0; i < nodes.size(); ++i) list.push_back({nodes[i], static_cast<double>(i)});
  return list;
}

TEST(RrfMergeWeighted, ScoresByPositionWithTheListWeights) {
  const std::vector<std::vector<ScoredNode>> one = {ranked({kX, kY})};
  EXPECT_EQ(rrf_merge_weighted(one, kRrfK, std::nullopt),
            (std::vector<ScoredNode>{{kX, 1.0 / 61}, {kY, 1.0 / 62}}));

  // x is first in both lists; the second list weighs half.
  const std::vector<std::vector<ScoredNode>> two = {ranked({kX, kY}), ranked({kX, kZ})};
  const float half[] = {1.0f, 0.5f};
  const std::vector<ScoredNode> fused = rrf_merge_weighted(two, kRrfK, std::span<const float>(half));
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0], (ScoredNode{kX, 1.0 / 61 + 0.5 / 61}));
  EXPECT_EQ(fused[1], (ScoredNode{kY, 1.0 / 62}));
  EXPECT_EQ(fused[2], (ScoredNode{kZ, 0.5 / 62}));

  // A weight list shorter than the lists leaves the rest at 1.0, and a node
  // twice in one list collects both positions.
  const std::vector<std::vector<ScoredNode>> repeated = {ranked({kY}), ranked({kX, kX})};
  const float first_only[] = {0.25f};
  EXPECT_EQ(rrf_merge_weighted(repeated, kRrfK, std::span<const float>(first_only)),
            (std::vector<ScoredNode>{{kX, 1.0 / 61 + 1.0 / 62}, {kY, 0.25 / 61}}));
}

TEST(RrfMergeWeighted, EqualSumsKeepFirstMetOrderAndNothingGivesNothing) {
  const std::vector<std::vector<ScoredNode>> ties = {ranked({kZ}), ranked({kX}), ranked({kY})};
  EXPECT_EQ(rrf_merge_weighted(ties, kRrfK, std::nullopt),
            (std::vector<ScoredNode>{{kZ, 1.0 / 61}, {kX, 1.0 / 61}, {kY, 1.0 / 61}}));
  EXPECT_TRUE(rrf_merge_weighted({}, kRrfK, std::nullopt).empty());
  const std::vector<std::vector<ScoredNode>> empty(2);
  EXPECT_TRUE(rrf_merge_weighted(empty, kRrfK, std::nullopt).empty());
}

struct JaccardCase {
  std::vector<std::string> a;
  std::vector<std::string> b;
  double expected;
};

class Jaccard : public testing::TestWithParam<JaccardCase> {};

TEST_P(Jaccard, OverlapOfDistinctTexts) {
  const JaccardCase& c = GetParam();
  EXPECT_EQ(jaccard(c.a, c.b), c.expected);
  EXPECT_EQ(jaccard(c.b, c.a), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Jaccard,
                         testing::Values(JaccardCase{{}, {}, 0.0}, JaccardCase{{}, {"a"}, 0.0},
                                         JaccardCase{{"a", "a", "b"}, {"b", "c"}, 1.0 / 3},
                                         JaccardCase{{"Paris"}, {"paris"}, 0.0},
                                         JaccardCase{{"x", "y"}, {"y", "x", "x"}, 1.0}));

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kThirtyDays = 2'592'000;

Candidate episode_candidate(std::int64_t timestamp, EpisodeContext context) {
  return {kX, "content", 0.5, timestamp, Role::kUser, std::move(context)};
}

TEST(Rerank, ContextAndRecencyRaiseTheFusedScore) {
  QueryContext query;
  query.topics = {"travel", "food"};
  query.mentioned_entities = {"Paris"};
  query.sentiment = 0.5f;
  EpisodeContext same;
  same.topics = query.topics;
  same.mentioned_entities = query.mentioned_entities;
  same.sentiment = query.sentiment;

  // Brand new and a perfect match: x 1.3 x 1.2.
  EXPECT_DOUBLE_EQ(rerank(episode_candidate(kNow, same), query, kNow), 0.5 * 1.56);
  // A timestamp in the future counts as brand new.
  EXPECT_DOUBLE_EQ(rerank(episode_candidate(kNow + 1000, same), query, kNow), 0.5 * 1.56);

  // An empty context (a semantic node) against sentiment 0 keeps only the
  // sentiment term: context = 0.25. Thirty days halve the recency.
  QueryContext neutral;
  neutral.topics = {"travel"};
  const double recency = std::exp(static_cast<double>(kThirtyDays) * -0.693 / 2592000.0);
  EXPECT_NEAR(recency, 0.50007, 1e-5);
  const Candidate semantic{kY, "fact", 0.5, kNow - kThirtyDays, std::nullopt, {}};
  EXPECT_DOUBLE_EQ(rerank(semantic, neutral, kNow), 0.5 * 1.075 * (1.0 + 0.2 * recency));
}

TEST(Rerank, FarApartSentimentsAndTimesStayFinite) {
  QueryContext query;
  query.sentiment = -3.0f;
  EpisodeContext context;
  context.sentiment = 3.0f;
  // A distance of 6 makes the sentiment term, and the context, negative.
  const double score = rerank(episode_candidate(kNow, context), query, kNow);
  EXPECT_DOUBLE_EQ(score, 0.5 * (1.0 + 0.3 * ((1.0 - 6.0 * 0.5) * 0.25)) * 1.2);
  // Ages beyond 64 bits saturate instead of wrapping into the future.
  const double ancient = rerank(episode_candidate(INT64_MIN, {}), {}, INT64_MAX);
  EXPECT_DOUBLE_EQ(ancient, 0.5 * (1.0 + 0.3 * 0.25));
}

}  // namespace
}  // namespace tarnu
