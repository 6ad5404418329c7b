// Tests of transformation (duplicate merge, decay, prune) and of the category
// lifecycle it ends with (discover, maintain, split).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/lifecycle/categories.hpp"
#include "engine/src/lifecycle/transformation.hpp"
#include "engine/src/managers/lifecycle.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/tests/lifecycle_fixture.hpp"

namespace tarnu {
namespace {

// A unit vector of the plane at `degrees` from the first axis; two of them
// have the cosine of the angle between them as similarity.
Embedding at_angle(double degrees) {
  // Converts degrees to radians with acos(-1) as pi. For example, 16 degrees gives about 0.279
  // radians.
  const double radians = degrees * std::acos(-1.0) / 180.0;
  // Cosine and sine give a vector of length 1, so the similarity of two such vectors is just their
  // dot product, narrowed to float.
  return {static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians))};
}

// A vector of `dimension` components with a 1 at `axis`, and `tilt` at the
// last component, for groups of similar vectors far from other groups.
Embedding axis(std::size_t axis, std::size_t dimension = 8, float tilt = 0.0f) {
  // Starts from an all-zero vector of the given length, so vectors made by different axes are
  // orthogonal (similarity 0).
  Embedding v(dimension, 0.0f);
  v[axis] = 1.0f;
  // The tilt is added rather than assigned, so when `axis` is the last component the 1 becomes 1 +
  // tilt. For example, axis(0, 4, 0.01f) is {1, 0, 0, 0.01}.
  v[dimension - 1] += tilt;
  return v;
}

class TransformationTest : public LifecycleTest {
 protected:
  // Runs transform inside transact on the fixture's database and returns the Result, so a test can
  // inspect a failure instead of aborting.
  Result<TransformationReport> run() { return transact(db(), [](Connection& c) { return transform(c); }); }
  // On failure this records a non-fatal expectation with the error message, then returns a default
  // report so the test keeps going with zero counts.
  TransformationReport ok_run() {
    const Result<TransformationReport> report = run();
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report.value_or(TransformationReport{});
  }
  std::int64_t corroboration(NodeId id) {
    return scalar("SELECT corroboration_count FROM semantic_nodes WHERE id = " + std::to_string(id));
  }
  // Counts links in one direction only: both the kind text and the id of each end must match, so a
  // link stored as to→from is not counted.
  std::int64_t links_between(NodeRef from, NodeRef to) {
    return scalar("SELECT count(*) FROM links WHERE source_type = '" + std::string(from.kind_str()) +
                 "' AND source_id = " + std::to_string(from.id) + " AND target_type = '" +
                 std::string(to.kind_str()) + "' AND target_id = " + std::to_string(to.id));
  }
  static NodeRef semantic(NodeId id) { return {NodeKind::kSemantic, id}; }
};

// --- Duplicate merge ----------------------------------------------------------------

TEST_F(TransformationTest, ADuplicateMergesIntoTheEarlierNodeWithItsLinks) {
  // The keeper is created first, so it has the lower id. The other node is not a duplicate:
  // {0,0,1} against {1,2,3} has cosine 3/√14 ≈ 0.80.
  const NodeId keeper = node({1, 2, 3}), duplicate = node({1, 2, 3}), other = node({0, 0, 1});
  // Once the duplicate's links are moved onto the keeper, this link becomes the keeper's link to
  // itself, which is checked below.
  ASSERT_TRUE(create_link(db(), semantic(duplicate), semantic(keeper), 0.5f, LinkType::kTopical));
  ASSERT_TRUE(create_link(db(), semantic(other), semantic(keeper), 0.4f, LinkType::kEntity));
  // After rewriting, this would be a second other→keeper link of the same type. The expectations
  // below show it is the one dropped, and the 0.4 link survives.
  ASSERT_TRUE(create_link(db(), semantic(other), semantic(duplicate), 0.9f, LinkType::kEntity));
  // Outgoing links to another kind of node are moved to the keeper too.
  ASSERT_TRUE(create_link(db(), semantic(duplicate), {NodeKind::kEpisode, 7}, 0.6f, LinkType::kCausal));

  const TransformationReport report = ok_run();
  EXPECT_EQ(report.duplicates_merged, 1u);
  // The keeper's corroboration rises by one for the absorbed duplicate. Two absorbed duplicates
  // give 3 in the next test.
  EXPECT_EQ(corroboration(keeper), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND node_id = " +
                  std::to_string(duplicate) + " AND reason = 'dedup/transform'"),
            1);
  EXPECT_EQ(rows_naming("semantic", duplicate), 0);
  EXPECT_EQ(links_between(semantic(keeper), semantic(keeper)), 1);  // the link between the two
  EXPECT_EQ(links_between(semantic(keeper), {NodeKind::kEpisode, 7}), 1);
  // The colliding link is dropped; the keeper's own stays with its weight
  // (decayed once by the same run).
  EXPECT_EQ(links_between(semantic(other), semantic(keeper)), 1);
  // Other→keeper is the only entity link left. Decay multiplies the stored float by 0.95 in double
  // precision, so 0.4 × 0.95 ≈ 0.38.
  EXPECT_DOUBLE_EQ(real("SELECT forward_weight FROM links WHERE link_type = 'entity'"),
                   double{0.4f} * double{0.95f});
}

TEST_F(TransformationTest, TheKeeperGoesOnComparingWithItsOwnVector) {
  // 1-2 and 2-3 at cos 16 degrees (0.961), 1-3 at cos 32 degrees (0.848).
  const NodeId first = node(at_angle(0)), second = node(at_angle(16)), third = node(at_angle(32));
  // Greedy comparison: second (0.961 to first) is absorbed. Third is then judged against first's
  // own vector (0.848), not second's, so third survives.
  EXPECT_EQ(ok_run().duplicates_merged, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE id IN (" + std::to_string(first) + ", " +
                  std::to_string(third) + ")"),
            2);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE id = " + std::to_string(second)), 0);

  // These three-component vectors differ in length from the two-component survivors above, so they
  // are only compared with each other.
  const NodeId a = node({5, 5, 5}), b = node({5, 5, 5}), c = node({5, 5, 5});
  EXPECT_EQ(ok_run().duplicates_merged, 2u);
  // Both b and c are absorbed by the earliest of the three, a, giving corroboration 1 + 1 + 1.
  EXPECT_EQ(corroboration(a), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE id IN (" + std::to_string(b) + ", " +
                  std::to_string(c) + ")"),
            0);
}

TEST_F(TransformationTest, OnlyEqualLengthNonZeroVectorsAtTheThresholdMerge) {
  // The threshold is inclusive: exactly 0.95f in single precision merges.
  const float at = 0.95f;
  // Of these six nodes, only the pair at exactly 0.95 can merge. The two all-zero vectors never
  // merge with each other, and the four-component vector never merges with the three-component
  // one.
  node({1, 0});
  node({at, std::sqrt(1 - at * at)});
  // Ensures float rounding really lands on 0.95f, so this test probes the inclusive threshold
  // rather than a rounding error.
  ASSERT_EQ(cosine_similarity(Embedding{1, 0}, Embedding{at, std::sqrt(1 - at * at)}), at);
  node({0, 0, 0});
  node({0, 0, 0});
  node({1, 0, 0, 0});
  node({1, 0, 0});
  EXPECT_EQ(ok_run().duplicates_merged, 1u);
}

TEST_F(TransformationTest, ADuplicatePrototypeHandsItsRoleToTheKeeper) {
  const NodeId keeper = node({1, 0}), duplicate = node({1, 0});
  // The fixture's category takes a prototype, an optional centroid, a member list and optionally a
  // parent. Here the duplicate is both prototype and only member.
  const std::int64_t cat = category(duplicate, Embedding{0, 1}, {duplicate});
  const TransformationReport report = ok_run();
  EXPECT_EQ(report.duplicates_merged, 1u);
  EXPECT_EQ(get_category(db(), cat)->prototype_node, keeper);
  EXPECT_EQ(get_category(db(), cat)->member_count, 1u);  // a merge does not recount members
  // A second run over the category with its reassigned prototype must still succeed.
  EXPECT_TRUE(run().has_value());  // and the next run is not wedged
}

// --- Decay and prune ----------------------------------------------------------------

struct LinkDecayCase {
  float forward, backward;
  int runs;
  std::optional<std::pair<double, double>> after;  // absent: pruned
};

// Combines the TransformationTest helpers with a LinkDecayCase parameter per instance.
class LinkDecayTest : public TransformationTest, public testing::WithParamInterface<LinkDecayCase> {};

TEST_P(LinkDecayTest, WeightsFadeAndFaintLinksGo) {
  const LinkDecayCase c = GetParam();
  // create_link sets only the forward weight. The backward weight is then written directly on the
  // single link row.
  ASSERT_TRUE(create_link(db(), {NodeKind::kEpisode, 1}, {NodeKind::kEpisode, 2}, c.forward, LinkType::kTopical));
  // std::to_string prints six decimals. For example, 0.25f is written as 0.250000.
  exec("UPDATE links SET backward_weight = " + std::to_string(c.backward));
  for (int i = 0; i < c.runs; ++i) ok_run();
  if (!c.after.has_value()) {
    EXPECT_EQ(scalar("SELECT count(*) FROM links"), 0);
    return;
  }
  // A tolerance of 1e-6 absorbs the gap between stored single-precision weights and the double
  // expectations.
  EXPECT_NEAR(real("SELECT forward_weight FROM links"), c.after->first, 1e-6);
  EXPECT_NEAR(real("SELECT backward_weight FROM links"), c.after->second, 1e-6);
}

// Worked cases: 0.5 → 0.475 and 0.25 → 0.2375 after one run. 0.02 and 0.01 decay to 0.019 and
// 0.0095 and are pruned. After 30 runs, 0.3 × 0.95³⁰ ≈ 0.064 keeps the link even though backward
// is about 0.002. After 60 runs, 0.3 × 0.95⁶⁰ ≈ 0.014 and the link is pruned.
INSTANTIATE_TEST_SUITE_P(Links, LinkDecayTest,
                         testing::Values(LinkDecayCase{0.5f, 0.25f, 1, std::pair{0.475, 0.2375}},
                                         LinkDecayCase{0.02f, 0.01f, 1, std::nullopt},
                                         // forward above 0.01: both decay, backward below 0.01 too
                                         LinkDecayCase{0.3f, 0.01f, 30, std::pair{0.3 * std::pow(0.95, 30),
                                                                                  0.01 * std::pow(0.95, 30)}},
                                         LinkDecayCase{0.3f, 0.01f, 60, std::nullopt}));

TEST_F(TransformationTest, CausalLinksFadeButKeepTheirEpisodesConsolidated) {
  const EpisodeId turn = episode(1);
  // An empty embedding: this node only serves as a link source.
  const NodeId fact = node({});
  ASSERT_TRUE(create_link(db(), semantic(fact), {NodeKind::kEpisode, turn}, 0.7f, LinkType::kCausal));
  ASSERT_TRUE(create_link(db(), semantic(fact), {NodeKind::kEpisode, turn}, 0.7f, LinkType::kTopical));
  // After 100 runs the causal weight is 0.7 × 0.95¹⁰⁰ ≈ 0.0041, well below where the topical link
  // of equal start was pruned. Yet the causal link is still kept.
  for (int i = 0; i < 100; ++i) ok_run();
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'topical'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'causal'"), 1);
  EXPECT_LT(real("SELECT forward_weight FROM links"), 0.02);
  // The episode with a surviving causal link is still not reported as unconsolidated.
  EXPECT_TRUE(get_unconsolidated_episodes(db(), 10)->empty());
}

TEST_F(TransformationTest, PreferencesFadeAfterAMonthAndFaintOnesGo) {
  const std::int64_t now = unix_now();
  const std::int64_t exactly = store_preference(db(), "a", "exactly a month", 0.5f).value();
  const std::int64_t older = store_preference(db(), "b", "a month and a second", 0.5f).value();
  const std::int64_t faint = store_preference(db(), "c", "faint", 0.052f).value();
  // Run within the second these were written, so "now" is the same.
  exec("UPDATE preferences SET last_reinforced = " + std::to_string(now - 2592000) + " WHERE id = " +
       std::to_string(exactly));
  exec("UPDATE preferences SET last_reinforced = " + std::to_string(now - 2592001) + " WHERE id IN (" +
       std::to_string(older) + ", " + std::to_string(faint) + ")");
  const TransformationReport report = ok_run();
  // If the second changed, "now" moved and the exactly-a-month preference would be one second past
  // the boundary, so the expectations no longer hold.
  if (unix_now() != now) GTEST_SKIP() << "the clock ticked during the run";
  EXPECT_EQ(report.preferences_decayed, 3u);  // two decayed, and the faint one also pruned
  EXPECT_FLOAT_EQ(get_preference(db(), exactly)->confidence, 0.5f);
  // One decay step takes 0.5 to 0.5 × 0.95 = 0.475. The faint one goes from 0.052 to about 0.0494
  // and is removed.
  EXPECT_FLOAT_EQ(get_preference(db(), older)->confidence, 0.475f);
  EXPECT_FALSE(get_preference(db(), faint).has_value());
}

TEST_F(TransformationTest, APrunedPreferenceTakesItsVectorLinksAndStrengthAlong) {
  const std::int64_t faint = store_preference(db(), "c", "faint", 0.04f).value();
  const std::int64_t kept = store_preference(db(), "d", "kept", 0.9f).value();
  // Each preference gets an embedding row, an incoming topical link from episode 1, and a strength
  // row, so pruning must clear all three tables.
  for (const std::int64_t id : {faint, kept}) {
    exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES ('preference', " +
         std::to_string(id) + ", x'0000803f', 1)");
    exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
         "VALUES ('episode', 1, 'preference', " + std::to_string(id) + ", 'topical', 1, 1)");
    strength("preference", id, 0.5, 0.5);
  }
  ok_run();
  EXPECT_FALSE(get_preference(db(), faint).has_value());
  // Only the kept preference is named anywhere.
  for (const std::string_view sql : {"SELECT min(node_id), max(node_id) FROM embeddings WHERE node_type = 'preference'",
                                     "SELECT min(node_id), max(node_id) FROM node_strengths WHERE node_type = 'preference'",
                                     "SELECT min(target_id), max(target_id) FROM links WHERE target_type = 'preference'"}) {
    // TARNU_TRY returns early with the read error, so a failed read shows up as an empty Result at
    // the assertion below.
    const auto both = db().query_one(sql, [](const Row& row) -> Result<std::pair<std::int64_t, std::int64_t>> {
      std::pair<std::int64_t, std::int64_t> ids;
      TARNU_TRY(row.read_all(ids.first, ids.second));
      return ids;
    });
    ASSERT_TRUE(both.has_value()) << sql;
    EXPECT_EQ(*both, std::make_pair(kept, kept)) << sql;
  }
}

TEST_F(TransformationTest, ImpressionsOlderThanNinetyDaysGo) {
  const std::int64_t now = unix_now();
  // 7776000 seconds is 90 days. One impression is a second past that and is pruned; the other is a
  // day short of it and stays.
  for (const std::int64_t age : {7776001, 7776000 - 86400}) {
    exec("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('d', 'o', 0, " +
         std::to_string(now - age) + ")");
  }
  EXPECT_EQ(ok_run().impressions_pruned, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM impressions"), 1);
}

TEST_F(TransformationTest, AFailureLeavesNothingOfTheRun) {
  // Two identical nodes and a live link give the run a merge and a decay to perform, which a
  // rollback must undo.
  node({1, 0});
  node({1, 0});
  ASSERT_TRUE(create_link(db(), {NodeKind::kEpisode, 1}, {NodeKind::kEpisode, 2}, 0.5f, LinkType::kTopical));
  // The trigger aborts any delete from impressions. The inserted impression with timestamp 0 is
  // old enough to be pruned, so the run fails there.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON impressions BEGIN SELECT RAISE(ABORT, 'kept'); END;"
       "INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('d', 'o', 0, 0)");
  // Goes through the Lifecycle manager on memory() rather than the fixture's run helper.
  const Result<TransformationReport> report = Lifecycle(memory()).transform();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "database error in : kept");
  // Both nodes remain and the weight is still the undecayed 0.5, so nothing of the failed run was
  // kept.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 2);
  EXPECT_DOUBLE_EQ(real("SELECT forward_weight FROM links"), double{0.5f});
}

// --- Discovery -----------------------------------------------------------------------

TEST_F(TransformationTest, ThreeOrMoreSimilarUncategorisedNodesFoundACategory) {
  // The two axis(0) nodes are orthogonal to the axis(1) group below, so they stay a separate group
  // of two and never found a category.
  node(axis(0));
  node(axis(0));
  EXPECT_EQ(discover_categories(db()).value(), 0u);  // two are not enough

  // The expected label "the user likes" drops the leading spaces, collapses the repeated space and
  // the tab, and keeps three words.
  const NodeId first = node(axis(1), "  the  user\tlikes green tea a lot"), n2 = node(axis(1)), n3 = node(axis(1));
  const NodeId n4 = node(axis(1));
  EXPECT_EQ(discover_categories(db()).value(), 1u);
  const Category made = list_categories(db(), std::nullopt)->at(0);
  EXPECT_EQ(made.label, "the user likes");
  // All members have equal corroboration here, so the earliest node becomes prototype.
  EXPECT_EQ(made.prototype_node, first);
  // The centroid is the mean of four identical vectors, which is axis(1) itself.
  EXPECT_EQ(made.centroid, axis(1));
  EXPECT_EQ(made.member_count, 4u);
  for (const NodeId n : {n2, n3, n4}) EXPECT_EQ(get_node_category(db(), n)->value().id, made.id);
}

TEST_F(TransformationTest, ADiscoveredCategoryIsStabilisedByTheSameRun) {
  // Similar (0.735 pairwise) but not duplicates.
  for (std::size_t k = 4; k < 7; ++k) {
    Embedding v = axis(0);
    v[k] = 0.6f;
    node(v);
  }
  const TransformationReport report = ok_run();
  EXPECT_EQ(report.duplicates_merged, 0u);
  EXPECT_EQ(report.categories_discovered, 1u);
  const std::int64_t id = list_categories(db(), std::nullopt)->at(0).id;
  // The expected stabilities follow s + 0.1 × (1 − s): 0 → 0.1 in the discovering run, then 0.1 →
  // 0.19 in the next run.
  EXPECT_FLOAT_EQ(get_category(db(), id)->stability, 0.1f);
  ok_run();
  EXPECT_FLOAT_EQ(get_category(db(), id)->stability, 0.19f);
}

TEST_F(TransformationTest, SeparateGroupsFoundSeparateCategoriesWithFallbackLabels) {
  // Blank or whitespace-only contents give no words, so each category falls back to a numbered
  // label.
  for (int i = 0; i < 3; ++i) node(axis(2), "   ");
  for (int i = 0; i < 3; ++i) node(axis(3), "");
  EXPECT_EQ(discover_categories(db()).value(), 2u);
  const std::vector<Category> made = list_categories(db(), std::nullopt).value();
  std::vector<std::string> labels{made[0].label, made[1].label};
  // Sorted because the order in which list_categories returns them is not asserted.
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"cluster-0", "cluster-1"}));
}

TEST_F(TransformationTest, TheMostCorroboratedMemberIsThePrototype) {
  node(axis(0));
  const NodeId strong = node(axis(0));
  node(axis(0));
  // Raising corroboration makes the middle node the prototype, ahead of the earlier-created one.
  exec("UPDATE semantic_nodes SET corroboration_count = 5 WHERE id = " + std::to_string(strong));
  ASSERT_EQ(discover_categories(db()).value(), 1u);
  EXPECT_EQ(list_categories(db(), std::nullopt)->at(0).prototype_node, strong);
}

TEST(ClusterVectors, SingleLinkageChainsAcrossDissimilarEnds) {
  // A-B and B-C at cos 41 degrees (0.755), A-C at cos 82 degrees (0.139).
  const std::vector<Embedding> chain{at_angle(0), at_angle(41), at_angle(82), {1, 0, 0}, {0, 0, 0}};
  // Expected result: indices in input order per cluster. The three-component vector differs in
  // length and the zero vector has no direction, so each stands alone.
  const auto clusters = cluster_vectors(chain);
  ASSERT_TRUE(clusters.has_value());
  EXPECT_EQ(*clusters, (std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3}, {4}}));
}

TEST(MeanVector, TakesTheFirstLengthAndIgnoresSurplusComponents) {
  // The output length comes from the first vector. Component 0 is (1 + 3 + 5)/3 = 3. Component 1
  // is (2 + 6)/3, so the short vector adds nothing yet still counts in the divisor. An empty input
  // gives an empty vector.
  EXPECT_EQ(mean_vector(std::vector<Embedding>{{1, 2}, {3}, {5, 6, 7}}), (Embedding{3, 8.0f / 3}));
  EXPECT_EQ(mean_vector(std::vector<Embedding>{}), Embedding{});
}

struct CutCase {
  std::string text;
  std::size_t max;
  std::string expected;
};
class CutToBytesTest : public testing::TestWithParam<CutCase> {};
TEST_P(CutToBytesTest, EndsOnACharacterBoundary) {
  EXPECT_EQ(cut_to_bytes(GetParam().text, GetParam().max), GetParam().expected);
}
// Each case puts a two-, three- or four-byte UTF-8 sequence across the limit. The whole sequence
// is dropped unless it fits entirely, as in the last case with max 4.
INSTANTIATE_TEST_SUITE_P(Labels, CutToBytesTest,
                         testing::Values(CutCase{"short", 40, "short"}, CutCase{"abcdef", 3, "abc"},
                                         CutCase{"ab\xC3\xA9", 3, "ab"},           // é straddles the cut
                                         CutCase{"a\xE2\x82\xAC", 3, "a"},          // €
                                         CutCase{"\xF0\x9F\x98\x80z", 3, ""},      // 😀
                                         CutCase{"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"}));

// --- Maintenance ---------------------------------------------------------------------

TEST_F(TransformationTest, EmptyAndMarginallyStableCategoriesAreDissolved) {
  // Empty embeddings and no centroids: maintenance here is driven only by membership and
  // stability.
  const NodeId a = node({}), b = node({}), c = node({});
  // A category with no members, which is dissolved.
  const std::int64_t empty = category(a, std::nullopt, {});
  const std::int64_t rising = category(a, std::nullopt, {a});
  const std::int64_t marginal = category(b, std::nullopt, {b});
  const std::int64_t child = category(c, std::nullopt, {c}, empty);
  // Stability 0.05 is kept and updated to 0.05 + 0.1 × 0.95 = 0.145.
  exec("UPDATE categories SET stability = 0.05 WHERE id = " + std::to_string(rising));
  // Stability −0.05 is dissolved, releasing b.
  exec("UPDATE categories SET stability = -0.05 WHERE id = " + std::to_string(marginal));
  // The child survives on its own stability 0.5, but its parent (the empty category) goes.
  exec("UPDATE categories SET stability = 0.5 WHERE id = " + std::to_string(child));

  const Result<CategoryMaintenance> counts = maintain_categories(db());
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->dissolved, 2u);
  EXPECT_FALSE(get_category(db(), empty).has_value());
  EXPECT_FALSE(get_category(db(), marginal).has_value());
  EXPECT_NEAR(get_category(db(), rising)->stability, 0.145f, 1e-6);
  EXPECT_EQ(get_category(db(), child)->parent_id, std::nullopt);  // its parent went
  // Only b loses its category; a stays in the rising category and c in the child.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE category_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'member_of'"), 4);
}

TEST_F(TransformationTest, CategoriesMergeAboveEightyFiveHundredths) {
  // Centroids at exactly 0.85f stay apart; at 0.86 the first listed absorbs.
  const float apart = 0.85f;
  const Embedding base{1, 0, 0};
  // b is at cosine 0.86 to base and merges; c is at 0.85 and stays. b against c is about 0.73, so
  // they never merge.
  const NodeId a = node({1, 0, 0}), b = node({0.86f, std::sqrt(1 - 0.86f * 0.86f), 0}),
               c = node({apart, 0, std::sqrt(1 - apart * apart)});
  ASSERT_EQ(cosine_similarity(base, Embedding{apart, 0, std::sqrt(1 - apart * apart)}), apart);
  const NodeId d = node({1, 0, 0});
  const std::int64_t keeper = category(a, base, {a, d});
  const std::int64_t absorbed = category(b, get_embedding(db(), "semantic", b).value(), {b});
  const std::int64_t apart_category = category(c, get_embedding(db(), "semantic", c).value(), {c});
  // A memberless child of the absorbed category, with member_count forced to 1 and stability 0.2
  // below, so that emptiness does not dissolve it.
  const std::int64_t child = category(c, std::nullopt, {}, absorbed);
  exec("UPDATE categories SET stability = 0.5 WHERE id <> " + std::to_string(child));
  exec("UPDATE categories SET stability = 0.2 WHERE id = " + std::to_string(child));
  exec("UPDATE categories SET member_count = 1 WHERE id = " + std::to_string(child));

  const Result<CategoryMaintenance> counts = maintain_categories(db());
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->merged, 1u);
  EXPECT_FALSE(get_category(db(), absorbed).has_value());
  EXPECT_TRUE(get_category(db(), apart_category).has_value());
  const Category merged = get_category(db(), keeper).value();
  EXPECT_EQ(merged.member_count, 3u);
  // The new centroid is the mean of the three member embeddings, not of the two centroids.
  // Component 0 is (1 + 1 + 0.86)/3 ≈ 0.953, not (1 + 0.86)/2 = 0.93.
  const Embedding mean = mean_vector(std::vector<Embedding>{{1, 0, 0}, {1, 0, 0}, {0.86f, std::sqrt(1 - 0.86f * 0.86f), 0}});
  ASSERT_TRUE(merged.centroid.has_value());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ((*merged.centroid)[i], mean[i]);
  EXPECT_EQ(get_node_category(db(), b)->value().id, keeper);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'member_of' AND ((source_type = 'category' AND "
                  "source_id = " + std::to_string(absorbed) + ") OR (target_type = 'category' AND target_id = " +
                  std::to_string(absorbed) + "))"),
            0);
  // The absorbed category's child is not moved to the keeper; it becomes top-level.
  EXPECT_EQ(get_category(db(), child)->parent_id, std::nullopt);
}

// --- Splitting -----------------------------------------------------------------------

class SplitTest : public TransformationTest {
 protected:
  // A category of eight members in two far groups of five and three, whose
  // centroid lies between them (mean similarity to it about 0.5).
  std::int64_t incoherent(std::string first_content = "first of the larger group") {
    std::vector<NodeId> members;
    members.push_back(node(axis(0, 4), first_content));
    // Tilts of 0.01 to 0.04 keep these from being identical, so discovery and merge steps
    // elsewhere treat them as near rather than duplicate.
    for (int i = 0; i < 4; ++i) members.push_back(node(axis(0, 4, 0.01f * (i + 1))));
    for (int i = 0; i < 3; ++i) members.push_back(node(axis(1, 4, 0.01f * (i + 1))));
    members_ = members;
    // Against this centroid, of norm √1.5, each member scores about 0.5/1.225 ≈ 0.41.
    return category(members[0], Embedding{0.5f, 0.5f, -1.0f, 0}, members);
  }
  std::vector<NodeId> members_;
};

TEST_F(SplitTest, AnIncoherentCategoryBecomesTheParentOfItsClusters) {
  const std::int64_t parent = incoherent();
  const Result<std::uint32_t> split = split_large_categories(db());
  ASSERT_TRUE(split.has_value()) << split.error().message();
  EXPECT_EQ(*split, 1u);
  // All members move into the children, leaving the parent with a count of 0.
  EXPECT_EQ(get_category(db(), parent)->member_count, 0u);
  const std::vector<Category> children = get_subcategories(db(), parent).value();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].member_count, 5u);
  // The larger cluster comes first. Each child's prototype is the earliest node of its group, and
  // its label comes from that node's content.
  EXPECT_EQ(children[0].prototype_node, members_[0]);
  EXPECT_EQ(children[0].label, "first of the larger group");
  EXPECT_EQ(children[1].member_count, 3u);
  EXPECT_EQ(children[1].prototype_node, members_[5]);
}

TEST_F(SplitTest, ACoherentCategoryStaysWhole) {
  const std::int64_t whole = incoherent();
  // With member 0's vector as centroid, the five near-axis-0 members score about 1 and the three
  // others 0. The mean is about 0.625, enough to stay whole.
  exec("UPDATE categories SET centroid_embedding = (SELECT embedding FROM embeddings WHERE node_type = 'semantic' "
       "AND node_id = " + std::to_string(members_[0]) + ") WHERE id = " + std::to_string(whole));
  EXPECT_EQ(split_large_categories(db()).value(), 0u);
  EXPECT_EQ(get_subcategories(db(), whole)->size(), 0u);
}

TEST_F(SplitTest, LabelsAreCutToFortyBytesOnACharacterBoundary) {
  // 39 ASCII bytes plus a two-byte é cut at 40 bytes drops the é entirely, so the label is 39
  // bytes.
  const std::string content = std::string(39, 'x') + "\xC3\xA9 and more";  // é occupies bytes 40 and 41
  const std::int64_t parent = incoherent(content);
  ASSERT_EQ(split_large_categories(db()).value(), 1u);
  EXPECT_EQ(get_subcategories(db(), parent)->at(0).label, std::string(39, 'x'));
}

TEST_F(SplitTest, AnEmptiedParentIsDissolvedAndItsSubcategoriesStay) {
  const std::int64_t parent = incoherent();
  ASSERT_EQ(split_large_categories(db()).value(), 1u);
  // Raising every stability ensures the emptied parent is dissolved for having no members, not for
  // low stability.
  exec("UPDATE categories SET stability = 0.5");
  const TransformationReport report = ok_run();
  EXPECT_EQ(report.categories_dissolved, 1u);
  EXPECT_FALSE(get_category(db(), parent).has_value());
  // The two subcategories are left without a parent rather than being removed with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE parent_id IS NULL"), 2);
  EXPECT_TRUE(run().has_value());
}

}  // namespace
}  // namespace tarnu
