#include "engine/src/retrieval/pipeline.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/schema.hpp"
#include "engine/tests/retrieval_fixture.hpp"
#include "engine/tests/temp_dir.hpp"

namespace tarnu {
namespace {

constexpr std::int64_t kNow = 1000;  // every turn's timestamp: recency 1.0

NodeRef episode(EpisodeId id) { return {NodeKind::kEpisode, id}; }

class PipelineTest : public RetrievalTest {
 protected:
  std::vector<ScoredMemory> run(Query q) {
    q.context.current_timestamp = q.context.current_timestamp.value_or(kNow);
    Result<std::vector<ScoredMemory>> results = execute_query(db(), q);
    EXPECT_TRUE(results.has_value()) << q.text << ": " << error_message(results);
    return results.value_or(std::vector<ScoredMemory>{});
  }

  static std::vector<NodeRef> nodes(const std::vector<ScoredMemory>& results) {
    std::vector<NodeRef> found;
    for (const ScoredMemory& result : results) found.push_back(result.node);
    return found;
  }

  double retrieval_strength(EpisodeId id) {
    return real("SELECT retrieval_strength FROM node_strengths WHERE node_type = 'episode' AND node_id = " +
                std::to_string(id));
  }
};

// The rerank factor of a brand-new candidate whose context is empty, against
// the default query context: only the sentiment term counts (0.25).
constexpr double kNeutralFactor = (1.0 + 0.3 * 0.25) * (1.0 + 0.2 * 1.0);

TEST_F(PipelineTest, ATextMatchIsScoredAndReturnedWithItsEpisode) {
  const EpisodeId id = turn("We hiked to the glacier");
  const std::vector<ScoredMemory> results = run(query("glacier"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].node, episode(id));
  EXPECT_EQ(results[0].content, "We hiked to the glacier");
  EXPECT_EQ(results[0].role, Role::kUser);
  EXPECT_EQ(results[0].timestamp, kNow);
  EXPECT_DOUBLE_EQ(results[0].score, 1.0 / 61 * kNeutralFactor);
}

TEST_F(PipelineTest, NothingFoundMeansNoSideEffects) {
  turn("We hiked to the glacier");
  EXPECT_TRUE(run(query("volcano")).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 0);
  EXPECT_EQ(scalar("SELECT max(access_count) FROM node_strengths"), 1);
}

TEST_F(PipelineTest, ResultsAreStrengthenedLinkedAndTheirCompetitorsSuppressed) {
  const EpisodeId a = turn("pasta recipe with basil");
  const EpisodeId b = turn("pasta recipe");
  const EpisodeId c = turn("pasta recipe with basil and garlic and a long story about tomatoes");
  const EpisodeId elsewhere = turn("another conversation", "s2");

  const std::vector<ScoredMemory> results = run(query("pasta recipe", 2));
  ASSERT_EQ(results.size(), 2u);
  const EpisodeId first = results[0].node.id;
  const EpisodeId second = results[1].node.id;
  const EpisodeId third = a + b + c - first - second;

  EXPECT_EQ(scalar("SELECT access_count FROM node_strengths WHERE node_id = " + std::to_string(first)), 2);
  EXPECT_EQ(scalar("SELECT access_count FROM node_strengths WHERE node_id = " + std::to_string(second)), 2);
  EXPECT_EQ(retrieval_strength(third), static_cast<double>(kSuppressionFactor));
  EXPECT_EQ(retrieval_strength(elsewhere), 1.0);
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'co_retrieval' AND source_id = " +
                   std::to_string(first) + " AND target_id = " + std::to_string(second)),
            1);
  EXPECT_EQ(real("SELECT forward_weight FROM links"), static_cast<double>(0.3f));

  // Again: the link moves a tenth of the way to 1.0, the third turn is
  // suppressed once more, and the winners are back at full strength.
  ASSERT_EQ(nodes(run(query("pasta recipe", 2))), nodes(results));
  EXPECT_NEAR(real("SELECT forward_weight FROM links"), 0.37, 1e-6);
  const double factor = kSuppressionFactor;
  EXPECT_EQ(retrieval_strength(third), factor * factor);
  EXPECT_EQ(retrieval_strength(first), 1.0);
}

// Suppression touches the candidates that lost, not the whole conversation:
// in a long session only the turns the query brought up and did not return
// lose retrieval strength; turns of another session, even candidates, keep
// theirs; and an excluded candidate counts as a loser.
TEST_F(PipelineTest, SuppressionIsBoundedByTheQuerysCandidates) {
  std::vector<EpisodeId> chatter;
  for (int i = 0; i < 300; ++i) chatter.push_back(turn("small talk number " + std::to_string(i)));
  const EpisodeId best = turn("pasta recipe");
  const EpisodeId second = turn("pasta recipe today");
  const EpisodeId loser = turn("pasta recipe with basil");
  const EpisodeId excluded = turn("pasta recipe from grandmother");
  const EpisodeId other_session = turn("pasta recipe with basil and garlic", "s2");

  Query q = query("pasta recipe", 2);
  q.context.exclude_terms = {"grandmother"};
  const std::vector<ScoredMemory> results = run(q);
  ASSERT_EQ(nodes(results), (std::vector<NodeRef>{episode(best), episode(second)}));

  const double factor = kSuppressionFactor;
  EXPECT_EQ(retrieval_strength(loser), factor);
  EXPECT_EQ(retrieval_strength(excluded), factor);
  EXPECT_EQ(retrieval_strength(other_session), 1.0);
  EXPECT_EQ(retrieval_strength(best), 1.0);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE retrieval_strength < 1.0"), 2);
  EXPECT_EQ(retrieval_strength(chatter.front()), 1.0);
}

// max_results bounds the results, not the learning: every result is
// strengthened, but only the first five are linked, pairwise.
TEST_F(PipelineTest, AQueryForHundredsOfResultsLinksOnlyItsBestFive) {
  for (int i = 0; i < 210; ++i) turn("pasta night number " + std::to_string(i));
  const std::vector<ScoredMemory> results = run(query("pasta", 200));
  ASSERT_EQ(results.size(), 200u);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'co_retrieval'"), 10);
  std::string best_five;
  for (std::size_t i = 0; i < 5; ++i) best_five += (i == 0 ? "" : ", ") + std::to_string(results[i].node.id);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE source_id NOT IN (" + best_five + ") OR target_id NOT IN (" +
                   best_five + ")"),
            0);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE access_count = 2"), 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE retrieval_strength < 1.0"), 10);  // suppressed
}

// A query learns all of its lesson or none of it, and answers either way.
TEST_F(PipelineTest, AFailureWhileLearningUndoesTheWholeLessonButNotTheAnswer) {
  turn("pasta recipe");
  turn("pasta recipe again");
  turn("an unrelated turn");
  exec("CREATE TRIGGER refuse BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'no links today'); END");
  EXPECT_EQ(run(query("pasta")).size(), 2u);
  EXPECT_EQ(scalar("SELECT max(access_count) FROM node_strengths"), 1);
  EXPECT_EQ(scalar("SELECT min(retrieval_strength) = 1.0 FROM node_strengths"), 1);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(PipelineTest, GraphNeighboursOfTheBestHitsJoinTheResults) {
  const EpisodeId hit = turn("my sister lives in Lisbon");
  const NodeId knowledge = fact("The user's sister is called Ana", 0.9f);
  const NodeId doubtful = fact("The user has no siblings", 0.0f);
  ASSERT_TRUE(create_link(db(), episode(hit), {NodeKind::kSemantic, knowledge}, 1.0f, LinkType::kCausal).has_value());
  ASSERT_TRUE(create_link(db(), episode(hit), {NodeKind::kSemantic, doubtful}, 1.0f, LinkType::kCausal).has_value());
  const std::int64_t category = store_category(db(), "family", knowledge, std::nullopt, std::nullopt).value_or(-1);
  ASSERT_TRUE(create_link(db(), episode(hit), {NodeKind::kCategory, category}, 1.0f, LinkType::kCausal).has_value());

  const std::vector<ScoredMemory> results = run(query("Lisbon"));
  // The node without confidence and the category are never returned.
  EXPECT_EQ(nodes(results), (std::vector<NodeRef>{episode(hit), {NodeKind::kSemantic, knowledge}}));
  EXPECT_EQ(results[1].content, "The user's sister is called Ana");
  EXPECT_EQ(results[1].role, std::nullopt);

  // Asked for another category, the semantic node is dropped too.
  Query elsewhere = query("Lisbon");
  elsewhere.context.category_id = category + 1;
  EXPECT_EQ(nodes(run(elsewhere)), (std::vector<NodeRef>{episode(hit)}));
}

// One query's co-retrieval link is not yet an association: only a pair
// returned together by kMinCoRetrievals queries leads a later query on.
TEST_F(PipelineTest, CoRetrievalLinksLeadQueriesOnOnlyOnceConfirmed) {
  const EpisodeId hit = turn("the glacier hike in June");
  const EpisodeId partner = turn("we packed crampons and rope");
  ASSERT_TRUE(on_co_retrieval(db(), episode(hit), episode(partner)).has_value());
  Query ask = query("glacier");
  EXPECT_EQ(nodes(run(ask)), (std::vector<NodeRef>{episode(hit)}));
  for (std::uint32_t count = 1; count < kMinCoRetrievals - 1; ++count) {
    ASSERT_TRUE(on_co_retrieval(db(), episode(hit), episode(partner)).has_value());
  }
  EXPECT_EQ(scalar("SELECT activation_count FROM links"), kMinCoRetrievals - 1);
  EXPECT_EQ(nodes(run(ask)), (std::vector<NodeRef>{episode(hit)}));
  ASSERT_TRUE(on_co_retrieval(db(), episode(hit), episode(partner)).has_value());
  EXPECT_EQ(nodes(run(ask)), (std::vector<NodeRef>{episode(hit), episode(partner)}));
}

TEST_F(PipelineTest, VectorHitsArriveWithTheirWeightAndPreferencesAsText) {
  const std::int64_t preference = store_preference(db(), "food", "likes spicy dishes", 0.8f).value_or(-1);
  const std::vector<float> vector = {1.0f, 0.0f};
  ASSERT_TRUE(store_embedding(db(), "preference", preference, vector, "").has_value());
  // A vector whose node is gone is dropped when it cannot be read.
  ASSERT_TRUE(store_embedding(db(), "semantic", 999, vector, "").has_value());

  Query q = query("nothing matches this text");
  q.embedding = vector;
  q.fusion_weights = FusionWeights{1.0f, 0.5f, 1.0f};
  const std::vector<ScoredMemory> results = run(q);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content, "preference: food: likes spicy dishes");
  EXPECT_EQ(results[0].node, (NodeRef{NodeKind::kPreference, preference}));
  // The vector list is fused second, with the second weight.
  EXPECT_DOUBLE_EQ(results[0].score, 0.5 / 61 * kNeutralFactor);
}

TEST_F(PipelineTest, ExclusionRunsBeforeTruncationAndIgnoresCase) {
  // The shorter turn ranks first.
  turn("a weekend in Paris");
  turn("a weekend in the mountains");
  const std::vector<ScoredMemory> best = run(query("weekend", 1));
  ASSERT_EQ(best.size(), 1u);
  ASSERT_EQ(best[0].content, "a weekend in Paris");

  // The best result is dropped and the next one takes its place.
  Query q = query("weekend", 1);
  q.context.exclude_terms = {"PARIS"};
  const std::vector<ScoredMemory> instead = run(q);
  ASSERT_EQ(instead.size(), 1u);
  EXPECT_EQ(instead[0].content, "a weekend in the mountains");
  q.max_results = 10;
  EXPECT_EQ(run(q).size(), 1u);
  // An empty term is in every content.
  q.context.exclude_terms = {"zebra", ""};
  EXPECT_TRUE(run(q).empty());
}

// Every retriever would bring in another conversation's turn: the vector
// list (its vector is the query's), the graph (a link from the matching
// turn) and knowledge. A filter on the session or the time keeps them all
// out, and fills its places from the turns that pass.
TEST_F(PipelineTest, AFilterHoldsForEveryRetriever) {
  const EpisodeId ours = turn("the ferry to Naxos", "ours", 1000);
  const EpisodeId ours_later = turn("we missed the ferry back", "ours", 2000);
  const EpisodeId by_vector = turn("unrelated words entirely", "theirs", 1000);
  const EpisodeId by_link = turn("their own holiday", "theirs", 1000);
  const NodeId knowledge = fact("The user sailed to Naxos", 0.9f);
  const std::vector<float> vector = {1.0f, 0.0f};
  ASSERT_TRUE(store_embedding(db(), "episode", by_vector, vector, "").has_value());
  ASSERT_TRUE(store_embedding(db(), "episode", ours_later, std::vector<float>{0.6f, 0.8f}, "").has_value());
  ASSERT_TRUE(store_embedding(db(), "semantic", knowledge, std::vector<float>{0.8f, 0.6f}, "").has_value());
  ASSERT_TRUE(create_link(db(), episode(ours), episode(by_link), 1.0f, LinkType::kTemporal).has_value());

  Query q = query("Naxos ferry");
  q.embedding = vector;
  const std::vector<NodeRef> unfiltered = nodes(run(q));
  for (const NodeRef leak : {episode(by_vector), episode(by_link), NodeRef{NodeKind::kSemantic, knowledge}}) {
    EXPECT_NE(std::ranges::find(unfiltered, leak), unfiltered.end()) << leak.id;
  }

  q.learn = false;
  q.context.session_id = "ours";
  std::vector<NodeRef> found = nodes(run(q));
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<NodeRef>{episode(ours), episode(ours_later)}));
  q.context.session_id.reset();
  q.context.since = 1500;
  EXPECT_EQ(nodes(run(q)), (std::vector<NodeRef>{episode(ours_later)}));
  q.context.since = 500;
  q.context.until = 1500;
  q.context.session_id = "ours";
  EXPECT_EQ(nodes(run(q)), (std::vector<NodeRef>{episode(ours)}));
}

TEST_F(PipelineTest, AQueryThatDoesNotLearnWritesNothing) {
  const EpisodeId first = turn("the red kite");
  turn("the red balloon");
  turn("a blue kite", "s2");
  const std::int64_t changes = scalar("SELECT total_changes()");
  Query q = query("red kite");
  q.learn = false;
  EXPECT_EQ(run(q).size(), 1u);
  EXPECT_EQ(scalar("SELECT total_changes()"), changes);
  EXPECT_EQ(retrieval_strength(first), 1.0);

  q.learn = true;
  run(q);
  EXPECT_GT(scalar("SELECT total_changes()"), changes);
}

TEST_F(PipelineTest, ARetrieverFailureFailsTheQueryBeforeAnySideEffect) {
  turn("pasta recipe");
  turn("pasta recipe again");
  exec("DROP TABLE links");
  EXPECT_EQ(error_message(execute_query(db(), query("pasta"))), "database error in : no such table: links");
  EXPECT_EQ(scalar("SELECT max(access_count) FROM node_strengths"), 1);
}

TEST_F(PipelineTest, AQuestionFindsTheTurnsThatShareItsWords) {
  const EpisodeId answer = turn("I went to the LGBTQ support group yesterday, it was so powerful");
  turn("We adopted a puppy", "s3");  // not the answer's neighbour
  const EpisodeId partial = turn("Thanks for your support!", "s2");
  const std::vector<ScoredMemory> results = run(query("When did Caroline go to the LGBTQ support group?"));
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0].node, episode(answer));
  EXPECT_EQ(results[1].node, episode(partial));
}


// Another connection holds the write lock for longer than this one waits.
class PipelineLockTest : public TempDirTest {};

TEST_F(PipelineLockTest, AQueryLockedOutOfItsLessonStillAnswersAndLearnsNothing) {
  Result<Connection> db = open_db(path("memory.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  for (const char* content : {"pasta recipe", "pasta again"}) {
    NewEpisode episode;
    episode.content = content;
    episode.session_id = "s";
    ASSERT_TRUE(store_episode(*db, episode).has_value());
  }
  ASSERT_TRUE(db->execute_batch("PRAGMA busy_timeout = 50").has_value());
  Connection holder = connect();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE").has_value());

  Query q;
  q.text = "pasta";
  q.max_results = 10;
  const Result<std::vector<ScoredMemory>> results = execute_query(*db, q);
  ASSERT_TRUE(results.has_value()) << error_message(results);
  EXPECT_EQ(results->size(), 2u);
  ASSERT_TRUE(holder.execute_batch("ROLLBACK").has_value());
  EXPECT_EQ(db->query_value<std::int64_t>("SELECT count(*) FROM node_strengths"), 0);
  EXPECT_EQ(db->query_value<std::int64_t>("SELECT count(*) FROM links"), 0);
  EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace tarnu
