// Tests of consolidation, perfuming, forgetting and the Lifecycle manager
// with its dream cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/lifecycle/consolidation.hpp"
#include "engine/src/lifecycle/forgetting.hpp"
#include "engine/src/lifecycle/perfuming.hpp"
#include "engine/src/managers/lifecycle.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/strengths.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/tests/lifecycle_fixture.hpp"
#include "engine/tests/temp_dir.hpp"

namespace tarnu {

// Found by argument-dependent lookup, so beside the record.
bool operator==(const ConsolidationReport& a, const ConsolidationReport& b) {
  // Only these four counters take part in equality, so comparing a report with
  // ConsolidationReport{} checks that all four are zero.
  return a.episodes_processed == b.episodes_processed && a.nodes_created == b.nodes_created &&
         a.links_created == b.links_created && a.categories_assigned == b.categories_assigned;
}

namespace {

// Hooks that count what they hear.
class CountingHooks : public MemoryHooks {
 public:
  // The vectors are held by reference, so they must outlive the hooks; DreamTest passes its own
  // member vectors, which live as long as the fixture.
  CountingHooks(std::vector<ConsolidationReport>& consolidations, std::vector<ForgettingReport>& forgettings)
      : consolidations_(consolidations), forgettings_(forgettings) {}
  // Each call appends a copy of the report, so a test can count hook calls and compare the reports
  // in the order they were given.
  void on_consolidation(const ConsolidationReport& report) override { consolidations_.push_back(report); }
  void on_forgetting(const ForgettingReport& report) override { forgettings_.push_back(report); }

 private:
  std::vector<ConsolidationReport>& consolidations_;
  std::vector<ForgettingReport>& forgettings_;
};

// Helpers that run consolidation in its two phases (draft, then apply) the way the tests below
// need, and read back which turns are marked.
class ConsolidationTest : public LifecycleTest {
 protected:
  // Drafting is the phase that calls the provider; if it fails, TARNU_ASSIGN_OR_RETURN returns its
  // error at once and nothing is applied. The default batch is the engine's own size, which the
  // next tests expect to be ten.
  Result<ConsolidationReport> run(std::uint32_t batch = kConsolidationBatchSize) {
    TARNU_ASSIGN_OR_RETURN(ConsolidationDraft draft, draft_consolidation(db(), provider_, batch));
    return apply(std::move(draft));
  }
  // The draft is written inside transact, so a failure while applying leaves no partial write;
  // only the report of the AppliedConsolidation is returned.
  Result<ConsolidationReport> apply(ConsolidationDraft draft) {
    TARNU_ASSIGN_OR_RETURN(const AppliedConsolidation applied, transact(db(), [&](Connection& c) {
                             return apply_consolidation(c, std::move(draft));
                           }));
    return applied.report;
  }
  // Ids of the turns marked as passed over, ascending by id; value() assumes the query succeeds.
  std::vector<EpisodeId> reviewed() {
    Result<std::vector<EpisodeId>> ids = db().query_all(
        "SELECT episode_id FROM reviewed_episodes ORDER BY episode_id",
        [](const Row& row) { return row.get<std::int64_t>(0); });
    return ids.value();
  }
  // Ids of up to 100 unconsolidated episodes, in the order the store returns them; a reviewed turn
  // still counts here, since being passed over does not consolidate it.
  std::vector<EpisodeId> unconsolidated() {
    std::vector<EpisodeId> ids;
    const Result<std::vector<Episode>> episodes = get_unconsolidated_episodes(db(), 100);
    for (const Episode& e : episodes.value()) ids.push_back(e.id);
    return ids;
  }
};

// With two episodes the report stays all zero and the provider records no batch: the run never
// gets as far as asking it.
TEST_F(ConsolidationTest, FewerThanThreeEpisodesDoNothingAndCallNoProvider) {
  episode(1);
  episode(2);
  const Result<ConsolidationReport> report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, ConsolidationReport{});
  EXPECT_TRUE(provider_.batches.empty());
  // Still only two episodes, so this checks that a batch size of zero also yields an empty report
  // rather than an error.
  EXPECT_EQ(run(0).value(), ConsolidationReport{});
}

// Thirteen turns: ten fill the first batch and three are left for the second, so the order and the
// marks of the first run decide what the second sees.
TEST_F(ConsolidationTest, TheTenOldestGoToTheProviderAndUncitedOnesAreNotOfferedAgain) {
  std::vector<EpisodeId> ids;
  // Timestamps run from 100 down to 88, so ids ascend while age ascends the other way: ids[12] is
  // the oldest turn.
  for (int i = 0; i < 13; ++i) ids.push_back(episode(100 - i));  // stored newest first
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    // Cites only the first turn of the batch, which the test expects to be the oldest one,
    // ids[12].
    return std::vector{proposal("the oldest turn", {batch[0].id})};
  };
  const Result<ConsolidationReport> report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->episodes_processed, 10u);
  EXPECT_EQ(report->nodes_created, 1u);
  ASSERT_EQ(provider_.batches.size(), 1u);
  // Reversing the ids gives the turns oldest first; the first ten are ids[12] down to ids[3].
  const std::vector<EpisodeId> oldest_first(ids.rbegin(), ids.rend());
  EXPECT_EQ(provider_.batches[0], std::vector<EpisodeId>(oldest_first.begin(), oldest_first.begin() + 10));
  // The nine it passed over are reviewed: still unconsolidated, but the next
  // batch is the three turns behind them.
  std::vector<EpisodeId> passed_over(oldest_first.begin() + 1, oldest_first.begin() + 10);
  // reviewed() orders by id ascending, while oldest_first holds ids descending, so the expectation
  // is sorted to match.
  std::ranges::sort(passed_over);
  EXPECT_EQ(reviewed(), passed_over);
  // Thirteen stored, one cited: twelve are still unconsolidated, nine of them reviewed.
  EXPECT_EQ(unconsolidated().size(), 12u);
  // Twelve unconsolidated minus nine reviewed leaves three to offer: ids[2], ids[1] and ids[0].
  EXPECT_EQ(count_episodes_to_offer(db()).value(), 3u);
  ASSERT_TRUE(run().has_value());
  ASSERT_EQ(provider_.batches.size(), 2u);
  // The second batch is exactly those three; its provider cites ids[2] and passes over the other
  // two, which leaves nothing to offer.
  EXPECT_EQ(provider_.batches[1], std::vector<EpisodeId>(oldest_first.begin() + 10, oldest_first.end()));
  EXPECT_EQ(count_episodes_to_offer(db()).value(), 0u);
  // With nothing left to offer, the provider is not called.
  ASSERT_TRUE(run().has_value());
  // The batch count stays at two: a third run found nothing to offer.
  EXPECT_EQ(provider_.batches.size(), 2u);
}

// The stand-in's empty answer says nothing about the turns: they are offered
// again once a provider is installed.
TEST_F(ConsolidationTest, TheStandInProviderMarksNothing) {
  // Four turns, one more than the minimum of three, so every run drafts a batch.
  for (int i = 0; i < 4; ++i) episode(i);
  NoOpProvider stand_in;
  // Both rounds draft the same four turns, since NoOpProvider's empty answer marks none of them as
  // reviewed.
  for (int run = 0; run < 2; ++run) {
    Result<ConsolidationDraft> draft = draft_consolidation(db(), stand_in, kConsolidationBatchSize);
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->batch.size(), 4u);
    // episodes_processed counts the four turns even though nothing is written for them.
    EXPECT_EQ(apply(std::move(*draft)).value().episodes_processed, 4u);
  }
  EXPECT_TRUE(reviewed().empty());
  EXPECT_EQ(count_episodes_to_offer(db()).value(), 4u);
}

// A turn passed over once counts as consolidated when a later item cites it.
TEST_F(ConsolidationTest, AReviewedTurnThatALaterItemCitesIsConsolidated) {
  // ScriptedProvider with no knowledge function answers with an empty list, and unlike
  // NoOpProvider the test expects this answer to mark all three turns as reviewed.
  const EpisodeId a = episode(1), b = episode(2), c = episode(3);
  ASSERT_TRUE(run().has_value());  // cites nothing
  EXPECT_EQ(reviewed(), (std::vector<EpisodeId>{a, b, c}));
  // a, b and c are reviewed, so the next batch is d, e and f; the proposal cites b, which lies
  // outside that batch, and f inside it.
  const EpisodeId d = episode(4), e = episode(5), f = episode(6);
  provider_.knowledge = [&](std::span<const Episode>) -> Result<std::vector<NewSemanticNode>> {
    return std::vector{proposal("recalls b", {b, f})};
  };
  const Result<ConsolidationReport> report = run();
  ASSERT_TRUE(report.has_value());
  // One causal link per cited source, including the one to the reviewed turn b.
  EXPECT_EQ(report->links_created, 2u);
  // b and f are now consolidated; a and c are still reviewed but unconsolidated, and d and e were
  // passed over in this run.
  EXPECT_EQ(unconsolidated(), (std::vector<EpisodeId>{a, c, d, e}));
}

// Only the turns of the batch still there and unconsolidated when the answer
// is written are marked; a deleted turn's mark goes with it, whichever way.
TEST_F(ConsolidationTest, MarksCoverTheBatchAsWrittenAndFollowDeletions) {
  // The draft covers a to d; between drafting and applying, a is deleted and b is consolidated by
  // another node.
  const EpisodeId a = episode(1), b = episode(2), c = episode(3), d = episode(4);
  Result<ConsolidationDraft> draft = draft_consolidation(db(), provider_, kConsolidationBatchSize);
  ASSERT_TRUE(draft.has_value());
  ASSERT_TRUE(delete_episodes(db(), std::vector<EpisodeId>{a}).has_value());
  const NodeId other = node({}, "another run's");
  // A causal link from a semantic node to b is what makes b count as consolidated.
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, other}, {NodeKind::kEpisode, b}, 0.7f, LinkType::kCausal));
  ASSERT_TRUE(apply(std::move(*draft)).has_value());
  // The provider cited nothing, so only the turns still present and unconsolidated at write time,
  // c and d, are marked.
  EXPECT_EQ(reviewed(), (std::vector<EpisodeId>{c, d}));

  // A deletion through delete_episodes removes c's mark; below, even a plain SQL DELETE that
  // bypasses it clears the remaining mark.
  ASSERT_TRUE(delete_episodes(db(), std::vector<EpisodeId>{c}).has_value());
  EXPECT_EQ(reviewed(), (std::vector<EpisodeId>{d}));
  exec("DELETE FROM episodes");
  EXPECT_TRUE(reviewed().empty());
}

// One node cites a twice and b once and carries an embedding; the other cites nothing and has
// none.
TEST_F(ConsolidationTest, NodesAreStoredWithCausalLinksAndStrength) {
  const EpisodeId a = episode(1), b = episode(2), c = episode(3), d = episode(4);
  provider_.knowledge = [&](std::span<const Episode>) -> Result<std::vector<NewSemanticNode>> {
    // Sources a, a, b; the repeat of a checks how counts and rows treat a duplicate citation.
    return std::vector{proposal("a and b", {a, a, b}, Embedding{1, 0}), proposal("cites nothing")};
  };
  const Result<ConsolidationReport> report = run();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(*report, (ConsolidationReport{4, 2, 3, 0}));  // a repeated source counts each time
  // Three links are reported but only two causal rows exist, one to a and one to b, so the
  // repeated a adds no second row.
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'causal'"), 2);
  // The weights were given as float, so the stored doubles are compared with 0.7f and 0.35f
  // widened to double; backward is half of forward.
  EXPECT_DOUBLE_EQ(real("SELECT forward_weight FROM links WHERE target_id = " + std::to_string(a)),
                   double{0.7f});
  EXPECT_DOUBLE_EQ(real("SELECT backward_weight FROM links WHERE target_id = " + std::to_string(a)),
                   double{0.35f});
  // Both new nodes get a strength row with storage 0.5, retrieval 1.0 and access count 1,
  // including the node that cites nothing.
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'semantic' AND storage_strength = 0.5 "
                  "AND retrieval_strength = 1.0 AND access_count = 1"),
            2);
  // Only the first proposal carried an embedding.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'semantic'"), 1);
  // Neither node cited c or d, so both stay unconsolidated.
  EXPECT_EQ(unconsolidated(), (std::vector<EpisodeId>{c, d}));
}

// The provider works with no transaction open, so the batch may change
// before its answer is written: turns deleted or consolidated meanwhile are
// dropped, and so is a node distilled from nothing but them.
TEST_F(ConsolidationTest, TurnsGoneOrConsolidatedMeanwhileAreDroppedFromTheWrite) {
  const EpisodeId a = episode(1), b = episode(2), c = episode(3), d = episode(4);
  provider_.knowledge = [&](std::span<const Episode>) -> Result<std::vector<NewSemanticNode>> {
    // Five proposals: one from a alone, one from b and c with b repeated, one from d, one citing
    // nothing, and one citing a and an id outside the batch.
    return std::vector{proposal("from a", {a}), proposal("from b and c", {b, c, b}), proposal("from d", {d}),
                       proposal("cites nothing"), proposal("from a and elsewhere", {a, 99})};
  };
  Result<ConsolidationDraft> draft = draft_consolidation(db(), provider_, kConsolidationBatchSize);
  ASSERT_TRUE(draft.has_value()) << draft.error().message();
  // The draft's batch is the four ids in ascending order.
  ASSERT_EQ(draft->batch, (std::vector<EpisodeId>{a, b, c, d}));
  // Meanwhile: a is deleted, b consolidated by another run.
  ASSERT_TRUE(delete_episodes(db(), std::vector<EpisodeId>{a}).has_value());
  // The node made here takes the next id, so the first node the apply stores will be other + 1.
  const NodeId other = node({}, "another run's");
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, other}, {NodeKind::kEpisode, b}, 0.7f, LinkType::kCausal));

  const Result<ConsolidationReport> report = apply(std::move(*draft));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Processed two (c and d), created three nodes ("from b and c", "from d", "cites nothing") and
  // two links (to c and d). The two nodes citing a are dropped: the id outside the batch does not
  // keep the second one alive.
  EXPECT_EQ(*report, (ConsolidationReport{2, 3, 2, 0}));
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE content IN ('from a', 'from a and elsewhere')"), 0);
  // other + 1 is the first node stored, "from b and c", since "from a" was dropped; both citations
  // of b are removed, leaving c.
  EXPECT_EQ(get_semantic_node(db(), other + 1)->source_episodes, (std::vector<EpisodeId>{c}));
  // A single link from that node, to c.
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE source_id = " + std::to_string(other + 1)), 1);
  // A node that cites no turn at all is still written.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE content = 'cites nothing'"), 1);
  // c and d are consolidated by this write; a is gone and b was consolidated by the other run.
  EXPECT_TRUE(unconsolidated().empty());
}

// Once every turn of the batch is deleted, nothing is written at all, not even the node that cites
// nothing.
TEST_F(ConsolidationTest, ABatchEmptiedMeanwhileWritesNothing) {
  for (int i = 0; i < 3; ++i) episode(i);
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    return std::vector{proposal("gist", {batch[0].id, batch[1].id, batch[2].id}), proposal("cites nothing")};
  };
  Result<ConsolidationDraft> draft = draft_consolidation(db(), provider_, kConsolidationBatchSize);
  ASSERT_TRUE(draft.has_value());
  ASSERT_TRUE(delete_episodes(db(), draft->batch).has_value());
  const Result<ConsolidationReport> report = apply(std::move(*draft));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(*report, ConsolidationReport{});
  // The sum is zero only if no node and no strength row were stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes") + scalar("SELECT count(*) FROM node_strengths"), 0);
}

// Without any category, a node with an embedding still gets none.
TEST_F(ConsolidationTest, WithoutCategoriesNothingIsAssigned) {
  for (int i = 0; i < 3; ++i) episode(i);
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    return std::vector{proposal("x", {batch[0].id}, Embedding{1, 0})};
  };
  EXPECT_EQ(run().value().categories_assigned, 0u);
}

// The node's embedding against a category with centroid [1, 0]: similarity
// 0.6 exactly ([3, 4] / 5) is enough, 0.59 is not (and no vote decides).
TEST_F(ConsolidationTest, SimilarityAssignmentStartsAtSixTenths) {
  // The category starts with one member, seed, and centroid [1, 0], so its member count is 1.
  const NodeId seed = node({1, 0});
  const std::int64_t cat = category(seed, Embedding{1, 0}, {seed});
  for (int i = 0; i < 3; ++i) episode(i);
  // The "below" vector has unit length with first component 0.59, so its similarity to [1, 0] is
  // 0.59.
  const float below = 0.59f;
  provider_.knowledge = [&](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    // [3, 4] has norm 5, so its similarity to [1, 0] is 3 / 5 = 0.6 exactly.
    return std::vector{proposal("below", {batch[1].id}, Embedding{below, std::sqrt(1 - below * below)}),
                       proposal("at", {batch[0].id}, Embedding{3, 4})};
  };
  const Result<ConsolidationReport> report = run();
  ASSERT_TRUE(report.has_value());
  // Only "at" is assigned.
  EXPECT_EQ(report->categories_assigned, 1u);
  EXPECT_EQ(scalar("SELECT category_id FROM semantic_nodes WHERE content = 'at'"), cat);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE content = 'below' AND category_id IS NULL"), 1);
  // The running mean over two members: [1, 0] and [3, 4].
  const Category updated = get_category(db(), cat).value();
  // (1 × [1, 0] + [3, 4]) / 2 = [2, 2]: the raw, unnormalised embedding enters the mean.
  EXPECT_EQ(updated.centroid, (Embedding{2, 2}));
  // The count rises from one to two.
  EXPECT_EQ(updated.member_count, 2u);
}

// The category is created with no members; its member count is then forced to three to weight the
// old centroid.
TEST_F(ConsolidationTest, AssignAndUpdateMovesTheCentroidToTheRunningMean) {
  const NodeId seed = node({1, 0});
  const std::int64_t cat = category(seed, Embedding{1, 0}, {});
  exec("UPDATE categories SET member_count = 3");
  const NodeId added = node({0, 1});
  // read holds member_count 3, the weight the old centroid gets in the mean.
  const Category read = get_category(db(), cat).value();
  // assign_and_update returns the id of the category it assigned the node to.
  ASSERT_EQ(assign_and_update(db(), added, read, Embedding{0, 1}).value(), cat);
  // (3 × [1, 0] + [0, 1]) / 4 = [0.75, 0.25].
  EXPECT_EQ(get_category(db(), cat)->centroid, (Embedding{0.75f, 0.25f}));
  // Both member_of links exist, each with the assignment's weight.
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'member_of' AND abs(forward_weight - 0.3) < 1e-7"),
            2);
}

// Episodes 1 to 4 link to semantic nodes of categories A and B; a new node
// without an embedding that cites them joins the strict majority.
class NeighbourVoteTest : public ConsolidationTest {
 protected:
  // Four nodes without embeddings: A has a centroid and members a1 and a2, B has no centroid and
  // members b1 and b2.
  void SetUp() override {
    ConsolidationTest::SetUp();
    const NodeId a1 = node({}), a2 = node({}), b1 = node({}), b2 = node({});
    cat_a_ = category(a1, Embedding{1, 0, 0, 0}, {a1, a2});
    cat_b_ = category(b1, std::nullopt, {b1, b2});
    // Episodes with timestamps 0 to 3, kept in episodes_ in the same order as the neighbours
    // below.
    for (int i = 0; i < 4; ++i) episodes_.push_back(episode(i));
    const NodeId neighbours[] = {a1, a2, b1, b2};
    for (int i = 0; i < 4; ++i) {
      // Each episode gets one topical link to its neighbour: episode 0 to a1, 1 to a2, 2 to b1, 3
      // to b2.
      ASSERT_TRUE(create_link(db(), {NodeKind::kEpisode, episodes_[i]}, {NodeKind::kSemantic, neighbours[i]}, 0.5f,
                              LinkType::kTopical));
    }
    // Those links made them consolidated; the batch needs three fresh ones.
    for (int i = 0; i < 3; ++i) episode(10 + i);
  }
  // Has the provider propose one node "new" with the given sources and embedding, runs one
  // consolidation, and reads the node's category back; the lambda captures sources and e by
  // reference and is called only during run(), while both are still alive.
  std::optional<std::int64_t> category_of_new_node(std::vector<EpisodeId> sources, std::optional<Embedding> e) {
    provider_.knowledge = [&](std::span<const Episode>) -> Result<std::vector<NewSemanticNode>> {
      return std::vector{proposal("new", sources, e)};
    };
    EXPECT_TRUE(run().has_value());
    const Result<std::int64_t> id = db().query_value<std::int64_t>(
        "SELECT coalesce(category_id, -1) FROM semantic_nodes WHERE content = 'new'");
    // coalesce turns a NULL category into -1, which becomes nullopt here.
    return id.value() < 0 ? std::nullopt : std::optional(*id);
  }
  // The two categories' ids and the four linked episodes, filled in by SetUp.
  std::int64_t cat_a_ = 0, cat_b_ = 0;
  std::vector<EpisodeId> episodes_;
};

TEST_F(NeighbourVoteTest, TwoToOneWinsAndLeavesTheCentroidAlone) {
  // Sources 0, 1 and 2 reach a1, a2 and b1: two votes for A, one for B. With no embedding, A's
  // centroid is left as it was.
  EXPECT_EQ(category_of_new_node({episodes_[0], episodes_[1], episodes_[2]}, std::nullopt), cat_a_);
  EXPECT_EQ(get_category(db(), cat_a_)->centroid, (Embedding{1, 0, 0, 0}));
  // Exactly one member_of link goes out from the new node.
  EXPECT_EQ(scalar("SELECT count(*) FROM links l JOIN semantic_nodes n ON n.id = l.source_id WHERE "
                  "n.content = 'new' AND l.link_type = 'member_of' AND l.source_type = 'semantic'"),
            1);
}

TEST_F(NeighbourVoteTest, ATieAssignsNothing) {
  // All four episodes reach two members of A and two of B, a tie, so no category is assigned.
  EXPECT_EQ(category_of_new_node(episodes_, std::nullopt), std::nullopt);
}

TEST_F(NeighbourVoteTest, AShorterEmbeddingShortensTheWinnersCentroid) {
  // [0, 1, 0] has similarity 0 to A's centroid, so the two votes for A decide; the mean with a
  // three-element embedding leaves a centroid of three elements.
  EXPECT_EQ(category_of_new_node({episodes_[0], episodes_[1]}, Embedding{0, 1, 0}), cat_a_);
  EXPECT_EQ(get_category(db(), cat_a_)->centroid->size(), 3u);
}

// --- Perfuming -------------------------------------------------------------------

class PerfumingTest : public LifecycleTest {
 protected:
  // Each perfuming call runs inside its own transaction.
  Result<PerfumingReport> run(std::vector<NewImpression> impressions) {
    return transact(db(), [&](Connection& c) { return perfume(c, impressions); });
  }
  // Impressions of `domain` already stored, a day old.
  void stored(std::string_view domain, int n) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('" + std::string(domain) +
           "', 'old', 0, " + std::to_string(unix_now() - 86400) + ")");
    }
  }
  // Every impression made here has valence 0.5.
  static NewImpression impression(std::string domain, std::string observation = "likes it") {
    return NewImpression{std::move(domain), std::move(observation), 0.5f};
  }
};

// An empty list stores nothing and makes or reinforces no preference.
TEST_F(PerfumingTest, NothingReturnedChangesNothing) {
  const Result<PerfumingReport> report = run({});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->impressions_stored + report->preferences_crystallized + report->preferences_reinforced, 0u);
}

TEST_F(PerfumingTest, AFifthImpressionCrystallisesAPreferenceFromTheNewest) {
  // Three impressions of a domain with none before: all stored, still below five, so no
  // preference.
  const Result<PerfumingReport> few = run({impression("food"), impression("food"), impression("food")});
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->impressions_stored, 3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM preferences"), 0);

  // Clearing first means the domain holds exactly four old plus two new impressions, six in all,
  // when this run counts.
  exec("DELETE FROM impressions");
  stored("food", 4);
  const Result<PerfumingReport> report = run({impression("food", "spicy"), impression("food", "spicy")});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->preferences_crystallized, 1u);
  const Preference made = get_preferences(db(), "food").value().at(0);
  EXPECT_EQ(made.preference, "spicy");
  // With six impressions in the domain, the test expects a confidence of 0.3.
  EXPECT_FLOAT_EQ(made.confidence, 0.3f);
  // One row names the new preference: its strength row.
  EXPECT_EQ(rows_naming("preference", made.id), 1);  // its strength row
}

TEST_F(PerfumingTest, ConfidenceOfACrystallisedPreferenceStopsAtNineTenths) {
  // 39 stored plus one new makes forty impressions, enough to reach the cap of 0.9.
  stored("music", 39);
  ASSERT_TRUE(run({impression("music")}).has_value());
  EXPECT_FLOAT_EQ(get_preferences(db(), "music")->at(0).confidence, 0.9f);
}

TEST_F(PerfumingTest, EveryPreferenceOfTheDomainIsReinforcedOncePerRun) {
  // Five impressions and two preferences; last_reinforced is zeroed so that its being set by this
  // run can be seen.
  stored("food", 5);
  const std::int64_t high = store_preference(db(), "food", "spicy", 0.95f).value();
  const std::int64_t low = store_preference(db(), "food", "sweet", 0.4f).value();
  exec("UPDATE preferences SET last_reinforced = 0");
  // "Food" differs from "food" in case, so it counts as a separate domain.
  const Result<PerfumingReport> report = run({impression("food"), impression("food"), impression("Food")});
  ASSERT_TRUE(report.has_value());
  // Two impressions of "food" reinforce each of its preferences once, not twice; and since the
  // domain already has preferences, nothing new crystallises.
  EXPECT_EQ(report->preferences_reinforced, 2u);
  EXPECT_EQ(report->preferences_crystallized, 0u);  // "Food" is another domain, with one impression
  const Preference h = get_preference(db(), high).value();
  const Preference l = get_preference(db(), low).value();
  // 0.4 rises to 0.5, while 0.95 stops at exactly 1.0.
  EXPECT_EQ(h.confidence, 1.0f);
  EXPECT_NEAR(l.confidence, 0.5f, 1e-6);
  // Both evidence counts end at two after a run that brought two impressions, so each preference
  // is counted once per run.
  EXPECT_EQ(h.evidence_count, 2u);
  EXPECT_EQ(l.evidence_count, 2u);
  EXPECT_GT(l.last_reinforced, 0);
}

// --- Forgetting ------------------------------------------------------------------

class ForgettingTest : public LifecycleTest {
 protected:
  // Each forgetting run happens inside its own transaction.
  Result<ForgettingReport> run() { return transact(db(), [](Connection& c) { return forget(c); }); }
  // The retrieval strength of one row; kind and id are pasted into the SQL.
  double retrieval(std::string_view kind, std::int64_t id) {
    return real("SELECT retrieval_strength FROM node_strengths WHERE node_type = '" + std::string(kind) +
                "' AND node_id = " + std::to_string(id));
  }
};

// Three rows of different kinds: one far above the floor, one just above it, one exactly on it.
TEST_F(ForgettingTest, RetrievalStrengthsFadeUntilTheFloor) {
  strength("episode", 1, 0.5, 1.0);
  strength("preference", 2, 0.5, 0.0105);
  strength("category", 3, 0.5, 0.01);
  const Result<ForgettingReport> first = run();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->nodes_decayed, 2u);  // rows of every kind count
  EXPECT_EQ(first->nodes_archived, 0u);
  // 1.0 × 0.95 is stored from float, hence the comparison with 0.95f widened to double.
  EXPECT_DOUBLE_EQ(retrieval("episode", 1), double{0.95f});
  // 0.0105 × 0.95 = 0.009975: the decay may take a row just below 0.01, it is not clamped to it.
  EXPECT_NEAR(retrieval("preference", 2), 0.0105 * 0.95, 1e-9);
  // A row already at 0.01 is left unchanged and is not counted.
  EXPECT_DOUBLE_EQ(retrieval("category", 3), 0.01);
  // On the second run only the episode decays, since the preference is now below 0.01.
  ASSERT_EQ(run()->nodes_decayed, 1u);
  // 0.95 × 0.95 = 0.9025.
  EXPECT_NEAR(retrieval("episode", 1), 0.9025, 1e-7);
}

TEST_F(ForgettingTest, WeakEpisodesAndNodesGoWithEverythingThatHangsOnThem) {
  const EpisodeId weak_episode = episode(1);
  const NodeId weak_node = node({1, 0});
  const NodeId keep = node({0, 1});
  // The weak episode gets an embedding too, so archiving it must also remove that row.
  ASSERT_TRUE(store_embedding(db(), "episode", weak_episode, Embedding{1, 1}, ""));
  // The causal link from keep to the weak episode must go when the episode is archived.
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, keep}, {NodeKind::kEpisode, weak_episode}, 0.5f,
                          LinkType::kCausal));
  // The topical link from the weak node to keep must go with the weak node.
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, weak_node}, {NodeKind::kSemantic, keep}, 0.5f,
                          LinkType::kTopical));
  strength("episode", weak_episode, 0.05, 0.04);
  // 0.052 × 0.95 = 0.0494 after this run's decay.
  strength("semantic", weak_node, 0.05, 0.052);  // archivable only after this run's decay
  // keep's retrieval is low, but a storage strength of 0.5 keeps it.
  strength("semantic", keep, 0.5, 0.01);
  strength("preference", 9, 0.01, 0.01);  // never archived

  const Result<ForgettingReport> report = run();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // Archived: the weak episode and the weak node, and nothing else.
  EXPECT_EQ(report->nodes_archived, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 1);
  // No embedding, link or strength row still names either archived item.
  EXPECT_EQ(rows_naming("episode", weak_episode), 0);
  EXPECT_EQ(rows_naming("semantic", weak_node), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'preference'"), 1);
  // Each archived kind leaves a tombstone with its own reason: 'purge' for the episode,
  // 'dedup/transform' for the node.
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones WHERE node_type = 'episode' AND reason = 'purge'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones WHERE node_type = 'semantic' AND reason = 'dedup/transform'"), 1);
}

TEST_F(ForgettingTest, AnArchivedPrototypeHandsItsRoleOnOrItsCategoryIsDissolved) {
  // Three nodes with the same embedding; lone and proto are made weak below, other is kept.
  const NodeId lone = node({1, 0}), proto = node({1, 0}), other = node({1, 0});
  // A category whose only member is lone.
  const std::int64_t alone = category(lone, Embedding{1, 0}, {lone});
  // A category with prototype proto and a second member, other, that can take the role over.
  const std::int64_t shared = category(proto, Embedding{1, 0}, {proto, other});
  // A category with no members or centroid whose parent is the category of lone.
  const std::int64_t child = category(other, std::nullopt, {}, alone);
  // Storage and retrieval both at 0.01, so both nodes are archived.
  strength("semantic", lone, 0.01, 0.01);
  strength("semantic", proto, 0.01, 0.01);

  const Result<ForgettingReport> report = run();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->nodes_archived, 2u);
  // The shared category survives, with its remaining member as prototype.
  EXPECT_EQ(get_category(db(), shared)->prototype_node, other);
  // The category that lost its only member is dissolved.
  EXPECT_FALSE(get_category(db(), alone).has_value());
  // The child of a dissolved category loses its parent.
  EXPECT_EQ(get_category(db(), child)->parent_id, std::nullopt);
}

TEST_F(ForgettingTest, NothingIsArchivedWhileStorageStrengthsStayAtHalf) {
  // init_strength gives each episode a storage strength of 0.5, the value consolidation also gives
  // new nodes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(init_strength(db(), {NodeKind::kEpisode, episode(i)}));
  // A hundred runs take retrieval down to the floor, but with storage at 0.5 nothing is archived.
  for (int run_number = 0; run_number < 100; ++run_number) ASSERT_EQ(run()->nodes_archived, 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes"), 3);
}

// --- The Lifecycle manager and the dream cycle ------------------------------------

class DreamTest : public LifecycleTest {
 protected:
  // The hooks are installed in the memory before each test, so every stage's report lands in the
  // two vectors.
  void SetUp() override {
    LifecycleTest::SetUp();
    memory().set_hooks(std::make_unique<CountingHooks>(consolidations_, forgettings_));
  }
  // A fresh Lifecycle over the same memory on each call.
  Lifecycle lifecycle() { return Lifecycle(memory()); }
  std::vector<ConsolidationReport> consolidations_;
  std::vector<ForgettingReport> forgettings_;
};

// One episode with a strength row, so forgetting has something to decay.
TEST_F(DreamTest, ADreamRunsEveryStageAndPerfumesOnlyWithAnInteraction) {
  episode(1);  // fewer than three episodes: consolidation does nothing, the rest still runs
  strength("episode", 1, 0.5, 1.0);
  // Without an interaction, perfuming is skipped and the impression provider is not called.
  const Result<DreamReport> plain = lifecycle().dream(provider_, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->perfuming.has_value());
  EXPECT_EQ(plain->forgetting.nodes_decayed, 1u);
  EXPECT_EQ(provider_.impression_calls, 0);

  // A default Interaction is enough for perfuming to run; with no impression function the provider
  // answers with none.
  const Result<DreamReport> with = lifecycle().dream(provider_, Interaction{});
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(with->perfuming.has_value());
  EXPECT_EQ(with->perfuming->impressions_stored, 0u);
  EXPECT_EQ(provider_.impression_calls, 1);
  // Each of the two dreams told each hook once, even though consolidation did nothing.
  EXPECT_EQ(consolidations_.size(), 2u);
  EXPECT_EQ(forgettings_.size(), 2u);
}

// A consolidation failure stops the dream before forgetting: the strength stays at 1.0 and no hook
// is called.
TEST_F(DreamTest, AProviderFailureStopsTheDreamAndChangesNothing) {
  for (int i = 0; i < 3; ++i) episode(i);
  strength("episode", 1, 0.5, 1.0);
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    (void)batch;
    // The provider's error is returned as the unexpected value of its Result.
    return std::unexpected(TarnuError::provider("model offline"));
  };
  const Result<DreamReport> report = lifecycle().dream(provider_, std::nullopt);
  ASSERT_FALSE(report.has_value());
  // The dream returns the provider's error unchanged.
  EXPECT_EQ(report.error(), TarnuError::provider("model offline"));
  EXPECT_TRUE(consolidations_.empty());
  EXPECT_TRUE(forgettings_.empty());
  EXPECT_DOUBLE_EQ(real("SELECT retrieval_strength FROM node_strengths"), 1.0);
}

// The trigger aborts the insert of 'bad'; 'good', written earlier in the same transaction, must
// disappear along with it.
TEST_F(DreamTest, AFailingNodeRollsBackTheNodesStoredBeforeIt) {
  for (int i = 0; i < 3; ++i) episode(i);
  exec("CREATE TRIGGER refuse AFTER INSERT ON semantic_nodes WHEN NEW.content = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    return std::vector{proposal("good", {batch[0].id}), proposal("bad", {batch[1].id})};
  };
  const Result<ConsolidationReport> report = lifecycle().consolidate(provider_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes") + scalar("SELECT count(*) FROM links"), 0);
  // All three episodes are still unconsolidated after the rollback.
  EXPECT_EQ(get_unconsolidated_episodes(db(), 10)->size(), 3u);
  EXPECT_TRUE(consolidations_.empty());
}

// Consolidation commits before forgetting starts, so a failure in forgetting leaves the new node
// and its hook call in place.
TEST_F(DreamTest, AFailingForgettingKeepsTheEarlierStages) {
  for (int i = 0; i < 3; ++i) episode(i);
  provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    return std::vector{proposal("kept", {batch[0].id})};
  };
  // Consolidation gives the new node a strength row with retrieval 1.0, and it is forgetting's
  // attempt to decay that row which the trigger aborts.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF retrieval_strength ON node_strengths "
       "BEGIN SELECT RAISE(ABORT, 'no fading today'); END");
  const Result<DreamReport> report = lifecycle().dream(provider_, std::nullopt);
  ASSERT_FALSE(report.has_value());
  // The trigger's message reaches the returned error.
  EXPECT_NE(report.error().message().find("no fading today"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 1);
  EXPECT_EQ(consolidations_.size(), 1u);
  EXPECT_TRUE(forgettings_.empty());
}

// An empty store still gives the consolidation hook one empty report; transform calls neither
// hook, forget calls the forgetting hook.
TEST_F(DreamTest, ConsolidateTellsTheHooksEvenWhenItDidNothingAndTransformNever) {
  ASSERT_TRUE(lifecycle().consolidate(provider_).has_value());
  ASSERT_TRUE(lifecycle().transform().has_value());
  ASSERT_EQ(consolidations_.size(), 1u);
  EXPECT_EQ(consolidations_[0], ConsolidationReport{});
  EXPECT_TRUE(forgettings_.empty());
  ASSERT_TRUE(lifecycle().forget().has_value());
  EXPECT_EQ(forgettings_.size(), 1u);
}

// Batches of a run: each its own provider call and transaction, the hook
// told after each, the reports added up.
class BatchesTest : public DreamTest {
 protected:
  // 25 episodes with timestamps 0 to 24: two full batches of ten and five left over.
  void SetUp() override {
    DreamTest::SetUp();
    for (int i = 0; i < 25; ++i) episode(i);
    // Cites the oldest turn of each batch and passes over the rest.
    provider_.knowledge = [](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
      return std::vector{proposal("gist", {batch[0].id})};
    };
  }
  // The turns that are still to be offered to a provider.
  std::uint64_t backlog() { return count_episodes_to_offer(db()).value(); }
};

TEST_F(BatchesTest, MaxBatchesBoundsTheRunAndNoneRunsUntilTooFewAreLeft) {
  // A bound of two batches: each batch processes ten, writes one node and one link, and tells the
  // hook on its own.
  const Result<ConsolidationReport> two = lifecycle().consolidate(provider_, 2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(*two, (ConsolidationReport{20, 2, 2, 0}));
  EXPECT_EQ(consolidations_, (std::vector<ConsolidationReport>(2, ConsolidationReport{10, 1, 1, 0})));
  // 25 − 20 = 5: each batch's passed-over turns are reviewed and are not offered again.
  EXPECT_EQ(backlog(), 5u);

  // Two more turns bring the backlog to seven, taken as a single batch by an unbounded run.
  episode(100);
  episode(101);
  const Result<ConsolidationReport> rest = lifecycle().consolidate(provider_, std::nullopt);
  ASSERT_TRUE(rest.has_value());
  // One batch of seven, citing its oldest; the rest become reviewed and the backlog falls to zero.
  EXPECT_EQ(*rest, (ConsolidationReport{7, 1, 1, 0}));
  EXPECT_EQ(provider_.batches.size(), 3u);
  EXPECT_EQ(backlog(), 0u);
  EXPECT_EQ(consolidations_.size(), 3u);
}

TEST_F(BatchesTest, ZeroBatchesAsksNothingAndTellsTheHookOnce) {
  // A bound of zero: the provider is never asked, the hook still hears one empty report, and
  // forgetting still runs.
  const Result<DreamReport> report = lifecycle().dream(provider_, std::nullopt, 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->consolidation, ConsolidationReport{});
  EXPECT_TRUE(provider_.batches.empty());
  EXPECT_EQ(consolidations_, std::vector<ConsolidationReport>{ConsolidationReport{}});
  EXPECT_EQ(forgettings_.size(), 1u);
}

// A batch that settles no turn would be followed by the same batch: the
// stand-in's run ends after one, whatever the bound.
TEST_F(BatchesTest, TheStandInEndsTheRunAfterOneBatch) {
  // NoOpProvider marks no turn, so a second batch would be identical; the run stops after one.
  NoOpProvider stand_in;
  const Result<ConsolidationReport> report = lifecycle().consolidate(stand_in, std::nullopt);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (ConsolidationReport{10, 0, 0, 0}));
  EXPECT_EQ(consolidations_.size(), 1u);
  // All 25 are still to be offered.
  EXPECT_EQ(backlog(), 25u);
}

TEST_F(BatchesTest, AFailureKeepsTheBatchesBeforeIt) {
  // The original function is copied first; a lambda that called provider_.knowledge through the
  // reference would call itself.
  const ScriptedProvider::Knowledge gist = provider_.knowledge;
  provider_.knowledge = [&](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    // extract_knowledge appends to batches before calling knowledge, so a size of three means the
    // third call: two batches succeed first.
    if (provider_.batches.size() == 3) return std::unexpected(TarnuError::provider("interrupted"));
    return gist(batch);
  };
  const Result<DreamReport> report = lifecycle().dream(provider_, std::nullopt, std::nullopt);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), TarnuError::provider("interrupted"));
  // Each successful batch committed its node before the third failed.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 2);
  EXPECT_EQ(consolidations_.size(), 2u);
  EXPECT_TRUE(forgettings_.empty());
  // The failed third batch marks nothing, leaving 25 − 20 = 5.
  EXPECT_EQ(backlog(), 5u);
}

// A store that keeps growing between dreams, with a provider that distils one
// node with an embedding per episode from a handful of topics, so that
// categories appear, merge, split and lose prototypes along the way. No dream
// may fail, and no episode may be offered to the provider twice.
TEST_F(DreamTest, FiftyDreamsOverAGrowingStoreNeverFailAndNeverRepeatAnEpisode) {
  // Five topics in 16-element vectors.
  constexpr int kTopics = 5;
  constexpr std::size_t kDimension = 16;
  // A fixed seed makes the noise, and so the whole run, the same each time.
  std::uint64_t seed = 42;
  const auto next = [&seed] {
    // A linear congruential step; the upper bits modulo 1000, scaled and shifted, give values from
    // −0.5 up to 0.499.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<float>((seed >> 33) % 1000) / 1000.0f - 0.5f;
  };
  provider_.knowledge = [&](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
    std::vector<NewSemanticNode> nodes;
    for (const Episode& e : batch) {
      Embedding v(kDimension, 0.0f);
      // Episode id modulo 5 picks which of the first five elements is set to 1.
      v[static_cast<std::size_t>(e.id) % kTopics] = 1.0f;  // the topic
      // Noise up to ±0.175 on every element.
      for (float& x : v) x += 0.35f * next();                // and noise
      nodes.push_back(proposal("fact about " + e.content, {e.id}, v));
      // Every seventh id also gets a second node with the identical vector, for duplicate merging
      // to find.
      if (e.id % 7 == 0) nodes.push_back(proposal("duplicate of " + e.content, {e.id}, v));
    }
    return nodes;
  };
  int stored = 0;
  // Only the transformation counters are summed here.
  TransformationReport seen;  // totals over the dreams
  std::uint32_t archived = 0;
  for (int dream = 0; dream < 50; ++dream) {
    // Twelve new turns per dream, with increasing timestamps; stored keeps counting across dreams.
    for (int i = 0; i < 12; ++i, ++stored) episode(stored, "turn " + std::to_string(stored));
    // Some knowledge weakens until forgetting takes it (prototypes included),
    // together with the turns it came from: a turn whose knowledge is gone
    // but which is itself still there would count as unconsolidated again.
    exec("INSERT OR REPLACE INTO node_strengths SELECT 'episode', target_id, 0.05, 0.04, 1, 0 FROM links "
         "WHERE link_type = 'causal' AND source_type = 'semantic' AND source_id % 11 = 0;"
         "UPDATE node_strengths SET storage_strength = 0.05, retrieval_strength = 0.04 "
         "WHERE node_type = 'semantic' AND node_id % 11 = 0");
    // Now and then every member is herded into the oldest category with a
    // centroid, which
    // then holds several topics and splits into subcategories; and each
    // category's newest member becomes its prototype, with the vector of its
    // oldest member, so that the prototype is merged away as a duplicate.
    if (dream % 4 == 3) {
      // member_count is recomputed from semantic_nodes for every category, so categories emptied
      // by the herding drop to zero, and prototypes are reassigned only where more than one member
      // remains.
      exec("UPDATE semantic_nodes SET category_id = (SELECT min(id) FROM categories WHERE centroid_embedding IS NOT "
           "NULL) WHERE category_id IS NOT NULL;"
           "UPDATE categories SET member_count = "
           "(SELECT count(*) FROM semantic_nodes WHERE category_id = categories.id);"
           "UPDATE categories SET prototype_node_id = "
           "(SELECT max(id) FROM semantic_nodes WHERE category_id = categories.id) WHERE member_count > 1;"
           "UPDATE embeddings SET embedding = (SELECT e.embedding FROM embeddings e WHERE e.node_type = 'semantic' "
           "AND e.node_id = (SELECT min(id) FROM semantic_nodes WHERE category_id = (SELECT category_id FROM "
           "semantic_nodes WHERE id = embeddings.node_id))) WHERE node_type = 'semantic' AND node_id IN "
           "(SELECT prototype_node_id FROM categories WHERE member_count > 1)");
    }
    // A split parent keeps no centroid, so new knowledge no longer joins it
    // and, emptied, it is dissolved beneath its subcategories.
    exec("UPDATE categories SET centroid_embedding = NULL WHERE id IN (SELECT parent_id FROM categories)");
    // Each dream runs with no interaction and an unbounded number of consolidation batches.
    const Result<DreamReport> report = lifecycle().dream(provider_, std::nullopt);
    ASSERT_TRUE(report.has_value()) << "dream " << dream << ": " << report.error().message();
    seen.duplicates_merged += report->transformation.duplicates_merged;
    seen.categories_discovered += report->transformation.categories_discovered;
    seen.categories_merged += report->transformation.categories_merged;
    seen.categories_dissolved += report->transformation.categories_dissolved;
    seen.categories_split += report->transformation.categories_split;
    // Archived items are summed across all dreams.
    archived += report->forgetting.nodes_archived;
  }
  // The run went through every process that could wedge it.
  EXPECT_GT(seen.duplicates_merged, 0u);
  // categories_discovered is summed but not checked.
  EXPECT_GT(seen.categories_split, 0u);
  EXPECT_GT(seen.categories_merged, 0u);
  EXPECT_GT(seen.categories_dissolved, 0u);
  EXPECT_GT(archived, 0u);
  // insert returns false for an id already seen, so any turn offered twice fails the expectation.
  std::set<EpisodeId> offered;
  for (const std::vector<EpisodeId>& batch : provider_.batches) {
    for (const EpisodeId id : batch) EXPECT_TRUE(offered.insert(id).second) << "episode " << id << " offered twice";
  }
  // Of the 600 turns stored, more than 400 distinct ones must have been offered.
  EXPECT_GT(offered.size(), 400u);
}

// Two memories on one file: while one runs its provider, the other writes.
// Were the provider called inside its stage's transaction, every write of the
// other would wait out the busy timeout and fail.
class SharedFileLifecycleTest : public TempDirTest {
 protected:
  // Stores a turn through the Episodes manager of either memory; clock_ keeps timestamps rising
  // across both.
  EpisodeId store(Tarnu& memory, std::string content) {
    NewEpisode turn;
    turn.content = std::move(content);
    turn.session_id = "s";
    turn.timestamp = ++clock_;
    const Result<EpisodeId> id = Episodes(memory).store(turn);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(0);
  }
  std::int64_t clock_ = 0;
};

TEST_F(SharedFileLifecycleTest, ProvidersRunOutsideTheTransactionAndABatchIsWrittenOnce) {
  // Both memories are opened by TempDirTest's open_memory.
  Tarnu first = open_memory();
  Tarnu second = open_memory();
  for (int i = 0; i < 3; ++i) store(first, "turn " + std::to_string(i));
  // Builds a provider function that cites every turn of its batch under a fixed text.
  const auto gist = [](std::string content) {
    return [content](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
      std::vector<EpisodeId> ids;
      for (const Episode& e : batch) ids.push_back(e.id);
      return std::vector{proposal(content, ids)};
    };
  };
  ScriptedProvider others;
  others.knowledge = gist("the other run's gist");
  ScriptedProvider mine;
  // theirs starts as an error, so it only holds a value if the inner consolidation really ran.
  Result<ConsolidationReport> theirs = std::unexpected(TarnuError::actor_dead());
  // During the first memory's provider call, the second memory runs a whole consolidation, writes
  // included, over the same three turns.
  mine.knowledge = [&](std::span<const Episode> batch) {
    // The other memory consolidates the same batch while this provider works.
    theirs = Lifecycle(second).consolidate(others);
    return gist("this run's gist")(batch);
  };
  // During perfuming, the second memory stores a turn of its own.
  mine.impressions = [&](const Interaction&) -> Result<std::vector<NewImpression>> {
    store(second, "stored while the provider perfumes");
    return std::vector{NewImpression{"tea", "likes it green", 0.5f}};
  };

  const Result<DreamReport> report = Lifecycle(first).dream(mine, Interaction{});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  // The other run consolidated all three turns.
  EXPECT_EQ(theirs->episodes_processed, 3u);
  // The batch was the other run's by the time this one wrote.
  EXPECT_EQ(report->consolidation, ConsolidationReport{});
  ASSERT_TRUE(report->perfuming.has_value());
  // This run's perfuming still stored its one impression.
  EXPECT_EQ(report->perfuming->impressions_stored, 1u);
  Connection& db = first.db();
  // Only the other run's gist is in semantic_nodes; this run's gist was never written.
  EXPECT_EQ(db.query_value<std::string>("SELECT group_concat(content) FROM semantic_nodes"),
            "the other run's gist");
  // Three turns plus the one stored while the provider was perfuming.
  EXPECT_EQ(count_episodes(db), 4u);
}

}  // namespace
}  // namespace tarnu
