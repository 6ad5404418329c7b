// Tests of the vectors the embedding provider makes beyond those of stored
// turns: the knowledge consolidation distils, the preferences perfuming
// crystallises, and every node again when the host changes models.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lifecycle/consolidation.hpp"
#include "engine/src/lifecycle/node_vectors.hpp"
#include "engine/src/managers/admin.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/src/managers/lifecycle.hpp"
#include "engine/src/store/deletion.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/tests/lifecycle_fixture.hpp"

namespace tarnu {
namespace {

// A model named `name` that hashes each word of a text onto one of
// `dimension` axes (a bag of words), so equal texts get equal vectors. It
// fails on a text holding "fail", and stops (abandoned) on one holding
// "stop". It records each call, and whether a transaction was open.
class WordModel : public EmbeddingProvider {
 public:
  WordModel(const Connection& db, std::string name, std::size_t dimension)
      : db_(db), name_(std::move(name)), dimension_(dimension) {}

  // Records the call, with a transaction marker if one is open, then answers as a batch would for
  // a single text. A text holding "stop" also sets the abandoned flag here.
  Result<Embedding> embed(std::string_view text) override {
    calls.push_back("embed " + std::string(text) + inside());
    return answer(text);
  }
  // A stop ends the batch, as it does a real model's.
  std::vector<Result<Embedding>> embed_batch(std::span<const std::string_view> texts, EmbeddedTexts) override {
    // The record string is built up over the loop and pushed only after every text has been
    // answered, so one batch always adds exactly one entry to `calls`.
    std::string call = "embed_batch";
    std::vector<Result<Embedding>> vectors;
    // The flag is reset per batch, so a stop in an earlier batch does not carry into this one.
    abandoned_ = false;
    for (const std::string_view text : texts) {
      call += " [" + std::string(text) + "]";
      // Once a text has stopped the batch, each later text copies the previous result, which is
      // the interruption error, and is never passed to answer. For example, [likes green tea]
      // [please stop] [lives in Lisbon] yields a vector and then two "interrupted" errors.
      // vectors.back() is never read on an empty vector here, because the flag only turns on after
      // answer has pushed a result.
      vectors.push_back(abandoned_ ? vectors.back() : answer(text));
    }
    // Tests compare `calls` against strings without the marker, so an exact match also shows that
    // no transaction was open during the batch.
    calls.push_back(call + inside());
    // This runs after the call is recorded, so a hook can tell which batch it is in from
    // calls.size(). It also runs before the vectors are returned, so its writes land between the
    // provider call and the caller's writes.
    if (during_batch) during_batch();
    return vectors;
  }
  bool abandoned() const override { return abandoned_; }
  std::string model_name() const override { return name_; }

  // This is the word-count vector that the tests compare stored embeddings against. Words are
  // split on single spaces, and the `end > start` check skips the empty words that doubled spaces
  // would give. "green tea" adds 1 to the axis of each word, or 2 to one axis if both words hash
  // alike.
  Embedding vector_of(std::string_view text) const {
    Embedding vector(dimension_, 0.0f);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) vector[std::hash<std::string_view>{}(text.substr(start, end - start)) % dimension_] += 1.0f;
      start = end + 1;
    }
    return vector;
  }

  std::vector<std::string> calls;
  // Runs inside every embed_batch call, as another connection's writes would.
  std::function<void()> during_batch;

 private:
  // Asks the shared connection at call time, so the answer reflects the engine's transaction state
  // at the moment of the embedding call.
  std::string inside() const { return db_.in_transaction() ? " (inside a transaction)" : ""; }
  Result<Embedding> answer(std::string_view text) {
    // The stop check comes before the fail check, so a text holding both words is treated as
    // interrupted.
    abandoned_ = text.find("stop") != std::string_view::npos;
    if (abandoned_) return std::unexpected(TarnuError::provider("interrupted"));
    if (text.find("fail") != std::string_view::npos) return std::unexpected(TarnuError::provider("no vector"));
    return vector_of(text);
  }

  // Held by reference, so the connection must outlive the model.
  const Connection& db_;
  std::string name_;
  std::size_t dimension_;
  bool abandoned_ = false;
};

// Shared fixture. It uses the lifecycle helpers (db, memory, provider_, episode, node, category,
// proposal, scalar, exec) and adds model installation and row lookups.
class NodeVectorsTest : public LifecycleTest {
 protected:
  // Installs a model of `dimension` named `name` and returns it (the memory
  // owns it).
  WordModel& install(std::string name = "words-16", std::size_t dimension = 16) {
    auto model = std::make_unique<WordModel>(db(), std::move(name), dimension);
    // The reference is taken before the move, because the unique_ptr is empty afterwards.
    WordModel& installed = *model;
    memory().set_embedding_provider(std::move(model));
    return installed;
  }

  // Three turns and a consolidation provider distilling one item from each,
  // with a 256-dimensional vector of its own.
  void three_turns_distilled(std::vector<std::string> items) {
    for (int i = 0; i < 3; ++i) episode(i, "turn " + std::to_string(i));
    // items is captured by value so the lambda stays valid after this helper returns. Item i is
    // linked to turn i % batch.size(), so three items over three turns give one each. The
    // 256-dimensional vector differs in length from the model's 16, which lets stored() tell whose
    // vector was kept.
    provider_.knowledge = [items](std::span<const Episode> batch) -> Result<std::vector<NewSemanticNode>> {
      std::vector<NewSemanticNode> nodes;
      for (std::size_t i = 0; i < items.size(); ++i) {
        nodes.push_back(proposal(items[i], {batch[i % batch.size()].id}, Embedding(256, 0.5f)));
      }
      return nodes;
    };
  }

  // (dimension, model) of the stored vector of a node; (-1, "") without one.
  std::pair<std::int64_t, std::string> stored(std::string_view kind, std::int64_t id) {
    // length(embedding) / 4 turns the blob's byte length into a float count: a 64-byte blob reads
    // as dimension 16.
    const Result<std::optional<std::pair<std::int64_t, std::string>>> row = db().query_optional(
        "SELECT length(embedding) / 4, model FROM embeddings WHERE node_type = ?1 AND node_id = ?2",
        [](const Row& r) -> Result<std::pair<std::int64_t, std::string>> {
          std::pair<std::int64_t, std::string> out;
          TARNU_TRY(r.read_all(out.first, out.second));
          return out;
        },
        kind, id);
    // Only a query error fails the test. A missing row is mapped to (-1, "") on the next line.
    EXPECT_TRUE(row.has_value());
    return row.has_value() && row->has_value() ? **row : std::pair<std::int64_t, std::string>{-1, ""};
  }

  NodeId semantic_id(std::string_view content) {
    // An absent content gives id 0.
    return db().query_value<std::int64_t>("SELECT id FROM semantic_nodes WHERE content = ?1", content).value_or(0);
  }
};

TEST_F(NodeVectorsTest, KnowledgeTakesTheEmbeddingProvidersVectorsFromOneCallPerBatch) {
  WordModel& model = install();
  three_turns_distilled({"likes green tea", "has a fail safe", "lives in Lisbon"});
  const Result<ConsolidationReport> report = Lifecycle(memory()).consolidate(provider_);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->nodes_created, 3u);
  // All three distilled items go in one batch call, made outside any transaction.
  EXPECT_EQ(model.calls, std::vector<std::string>{"embed_batch [likes green tea] [has a fail safe] [lives in Lisbon]"});
  const NodeId tea = semantic_id("likes green tea");
  // The stored row carries the embedding model's dimension and name, not the consolidation
  // provider's 256 values.
  EXPECT_EQ(stored("semantic", tea), std::make_pair(std::int64_t{16}, std::string("words-16")));
  EXPECT_EQ(get_embedding(db(), "semantic", tea).value(), model.vector_of("likes green tea"));
  // The text the provider failed on has no vector: not the consolidation
  // provider's, which lies in another space.
  EXPECT_EQ(stored("semantic", semantic_id("has a fail safe")).first, -1);
}

TEST_F(NodeVectorsTest, WithoutAnEmbeddingProviderTheConsolidationProvidersVectorIsKept) {
  three_turns_distilled({"likes green tea"});
  ASSERT_TRUE(Lifecycle(memory()).consolidate(provider_).has_value());
  // Without a model, the 256-dimensional vector is stored with an empty model name.
  EXPECT_EQ(stored("semantic", semantic_id("likes green tea")), std::make_pair(std::int64_t{256}, std::string()));
}

TEST_F(NodeVectorsTest, AStopWhileEmbeddingKnowledgeFailsTheRunWithNothingWritten) {
  install();
  three_turns_distilled({"likes green tea", "please stop", "lives in Lisbon"});
  const Result<ConsolidationReport> report = Lifecycle(memory()).consolidate(provider_);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), TarnuError::provider("interrupted"));
  // Counting both tables shows that no node and no link survived the failed run.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes") + scalar("SELECT count(*) FROM links"), 0);
  // All three turns remain unconsolidated, so a later run can retry them.
  EXPECT_EQ(get_unconsolidated_episodes(db(), 10)->size(), 3u);
}

TEST_F(NodeVectorsTest, KnowledgeVectorsTakePartInCategoryAssignment) {
  WordModel& model = install();
  // The prototype and the category centroid get exactly the vector the model will give the
  // distilled item, so the new node is as close as it can be to the category.
  const NodeId prototype = node(model.vector_of("likes green tea"), "likes green tea");
  const std::int64_t tea = category(prototype, model.vector_of("likes green tea"), {prototype});
  three_turns_distilled({"likes green tea"});
  const Result<ConsolidationReport> report = Lifecycle(memory()).consolidate(provider_);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->categories_assigned, 1u);
  // The only node other than the prototype is the one just distilled.
  EXPECT_EQ(scalar("SELECT category_id FROM semantic_nodes WHERE id <> " + std::to_string(prototype)), tea);
}

TEST_F(NodeVectorsTest, CrystallisedPreferencesGetAVectorOnceTheirTransactionHasCommitted) {
  WordModel& model = install();
  for (int i = 0; i < 4; ++i) {
    // Four earlier impressions in the 'drinks' domain, plus the one the dream adds, are what this
    // test relies on to crystallise one preference, as asserted below.
    exec("INSERT INTO impressions (domain, observation, valence, timestamp) VALUES ('drinks', 'old', 0, 0)");
  }
  // Stored earlier without a provider: it gets its vector now too.
  const std::int64_t earlier = store_preference(db(), "food", "spicy", 0.5f).value();
  provider_.impressions = [](const Interaction&) -> Result<std::vector<NewImpression>> {
    return std::vector{NewImpression{"drinks", "green tea", 0.5f}};
  };
  const Result<DreamReport> report = Lifecycle(memory()).dream(provider_, Interaction{});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->perfuming->preferences_crystallized, 1u);
  const std::int64_t made = get_preferences(db(), "drinks")->at(0).id;
  // Preferences are embedded as "domain: value", and the one stored earlier comes first in the
  // same batch.
  EXPECT_EQ(model.calls, std::vector<std::string>{"embed_batch [food: spicy] [drinks: green tea]"});
  EXPECT_EQ(get_embedding(db(), "preference", made).value(), model.vector_of("drinks: green tea"));
  EXPECT_EQ(stored("preference", made).second, "words-16");
  EXPECT_EQ(stored("preference", earlier).first, 16);
  // Nothing is left to embed: the next dream asks for nothing.
  model.calls.clear();
  ASSERT_TRUE(Lifecycle(memory()).dream(provider_, Interaction{}).has_value());
  // Every preference now has a vector, so the second dream makes no provider call.
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(NodeVectorsTest, StoredTurnsRecordTheModelOnlyForTheProvidersVectors) {
  install("minilm");
  NewEpisode turn;
  turn.content = "hello there";
  turn.session_id = "s";
  const EpisodeId embedded = Episodes(memory()).store(turn).value();
  // turn keeps this embedding afterwards, so batch[0] below is stored with the given 2-dimensional
  // vector and an empty model.
  turn.embedding = Embedding{1.0f, 2.0f};
  const EpisodeId given = Episodes(memory()).store(turn).value();
  const NewEpisode plain{"x", Role::kUser, "s", 0, {}, {}};
  const std::vector<EpisodeId> batch = Episodes(memory()).store_many(std::vector{turn, plain}).value();
  EXPECT_EQ(stored("episode", embedded).second, "minilm");
  EXPECT_EQ(stored("episode", given), std::make_pair(std::int64_t{2}, std::string()));
  EXPECT_EQ(stored("episode", batch[0]).second, "");
  // Only the entry with no vector of its own is embedded by the provider and tagged with its model
  // name.
  EXPECT_EQ(stored("episode", batch[1]).second, "minilm");
}

// --- Re-embedding ---------------------------------------------------------------------------

class ReembedTest : public NodeVectorsTest {
 protected:
  // Five turns, three knowledge nodes in one category and a preference, all
  // with 4-dimensional vectors of an old model.
  void SetUp() override {
    // Nine nodes in all: five turns, three knowledge nodes and one preference. The reembed tests'
    // batch counts and totals rest on this number.
    NodeVectorsTest::SetUp();
    for (int i = 0; i < 5; ++i) {
      NewEpisode turn;
      turn.content = "turn number " + std::to_string(i);
      turn.session_id = "s";
      turn.embedding = Embedding{1.0f, 0.0f, 0.0f, float(i)};
      ASSERT_TRUE(Episodes(memory()).store(turn).has_value());
    }
    const NodeId a = node({1.0f, 1.0f, 0.0f, 0.0f}, "green tea");
    const NodeId b = node({1.0f, 0.9f, 0.0f, 0.0f}, "black tea");
    // Its text holds "fail", so the new model returns no vector for it.
    const NodeId c = node({0.0f, 0.0f, 1.0f, 0.0f}, "fail to embed");
    // The centroid starts as a's 4-dimensional vector and covers a, b and c.
    tea_ = category(a, Embedding{1.0f, 1.0f, 0.0f, 0.0f}, {a, b, c});
    const std::int64_t preference = store_preference(db(), "drinks", "tea", 0.5f).value();
    ASSERT_TRUE(store_embedding(db(), "preference", preference, Embedding{0.0f, 1.0f, 0.0f, 0.0f}, "old").has_value());
  }

  Result<ReembedReport> reembed(std::uint32_t batch, ReembedProgress progress = {}) {
    return Lifecycle(memory()).reembed(batch, progress);
  }

  std::int64_t tea_ = 0;
};

TEST_F(ReembedTest, EveryNodeGetsTheNewModelsVectorAndTheCentroidsFollow) {
  WordModel& model = install("words-8", 8);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const Result<ReembedReport> report = reembed(3, [&](std::uint64_t done, std::uint64_t total) {
    progress.emplace_back(done, total);
    return ok();
  });
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // 9 nodes minus the 1 that fails gives 8 embedded.
  EXPECT_EQ(report->embedded, 8u);
  EXPECT_EQ(report->failed, 1u);
  EXPECT_EQ(report->centroids, 1u);
  // With batch size 3, 9 nodes give progress after each batch: 3, 6 and 9 of 9.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 9}, {6, 9}, {9, 9}}));
  // Batches span the kinds; every call is made with no transaction open.
  EXPECT_EQ(model.calls, (std::vector<std::string>{
                             "embed_batch [turn number 0] [turn number 1] [turn number 2]",
                             "embed_batch [turn number 3] [turn number 4] [green tea]",
                             "embed_batch [black tea] [fail to embed] [drinks: tea]"}));
  // 32 bytes is 8 floats of 4 bytes each.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE length(embedding) = 32 AND model = 'words-8'"), 8);
  // The node the model failed on lost its old vector.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 8);
  const Embedding green = model.vector_of("green tea");
  const Embedding black = model.vector_of("black tea");
  Embedding mean(8);
  // The mean is computed as (g + b) / 2 in the same order, because the centroid is compared with
  // exact float equality. c has no vector, so it adds nothing to the mean.
  for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = (green[i] + black[i]) / 2.0f;
  EXPECT_EQ(get_category(db(), tea_)->centroid, mean);
}

TEST_F(ReembedTest, AStoppedRunKeepsItsBatchesAndASecondRunFinishesTheJob) {
  install("words-8", 8);
  const Result<ReembedReport> stopped = reembed(2, [](std::uint64_t done, std::uint64_t) -> Status {
    // With batch size 2, done first reaches 4 after the second batch, so two batches are written
    // before the run fails.
    if (done >= 4) return std::unexpected(TarnuError::provider("enough"));
    return ok();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), TarnuError::provider("enough"));
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE model = 'words-8'"), 4);
  // The centroid is recomputed only at the end of a run, so the stopped run leaves the old one in
  // place.
  EXPECT_EQ(get_category(db(), tea_)->centroid, (Embedding{1.0f, 1.0f, 0.0f, 0.0f}));  // not yet recomputed

  const Result<ReembedReport> rerun = reembed(256);
  ASSERT_TRUE(rerun.has_value());
  // Eight again, not four: the rerun embeds all nine nodes, including those already done, and the
  // same node fails.
  EXPECT_EQ(rerun->embedded, 8u);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE model <> 'words-8' OR length(embedding) <> 32"), 0);
  EXPECT_EQ(get_category(db(), tea_)->centroid->size(), 8u);
}

TEST_F(ReembedTest, AStopInTheProviderEndsTheRunBeforeItsBatchIsWritten) {
  install("words-8", 8);
  exec("UPDATE semantic_nodes SET content = 'stop here' WHERE content = 'black tea'");
  const Result<ReembedReport> report = reembed(5);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), TarnuError::provider("interrupted"));
  // The first batch of five is exactly the turns, so it is written. The second batch holds "stop
  // here" and is abandoned before any of it is stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE model = 'words-8'"), 5);  // the turns' batch
}

TEST_F(ReembedTest, NodesDeletedOrAddedDuringTheRunAreLeftAlone) {
  WordModel& model = install("words-8", 8);
  model.during_batch = [&] {
    // Acts only during the second batch: green tea, black tea, fail to embed and drinks: tea.
    if (model.calls.size() != 2) return;
    // While the provider embeds the second batch, a node of it goes and a
    // new one arrives.
    const std::int64_t leaving[] = {semantic_id("fail to embed")};
    ASSERT_TRUE(delete_nodes_with_cascade(db(), NodeKind::kSemantic, leaving).has_value());
    ASSERT_TRUE(store_preference(db(), "food", "spicy", 0.5f).has_value());
  };
  const Result<ReembedReport> report = reembed(5);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->embedded, 8u);
  // embedded counts the 5 turns plus green tea, black tea and drinks: tea.
  EXPECT_EQ(report->failed, 0u);  // the node it failed on was gone by then
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id NOT IN "
                   "(SELECT id FROM semantic_nodes)"),
            0);
  // A third call would have embedded the preference added mid-run. The walk keeps to the nodes it
  // counted at its start.
  EXPECT_EQ(model.calls.size(), 2u);  // the new preference was not visited
}

TEST_F(ReembedTest, InvalidCallsChangeNothing) {
  // Without a provider the call is refused, and the batch size is not reached.
  EXPECT_EQ(error_message(reembed(10)), "invalid input: " + std::string(kReembedWithoutProviderMessage));
  install();
  EXPECT_EQ(error_message(reembed(0)), "invalid input: batch_size must be greater than 0");
  // The only models left are the empty name of given turn vectors and 'old', so neither refused
  // call wrote anything.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE model <> '' AND model <> 'old'"), 0);
}

TEST(NodeTextWalkTest, AnEmptyMemoryHasNothingToWalk) {
  Tarnu memory = Tarnu::open_in_memory().value();
  NodeTextWalk walk = NodeTextWalk::begin(memory.db()).value();
  EXPECT_EQ(walk.total(), 0u);
  // next on an empty memory returns an empty list rather than an error.
  EXPECT_TRUE(walk.next(memory.db(), 10)->empty());
}

}  // namespace
}  // namespace tarnu
