// Tests of the memory object's managers: Episodes, Knowledge, Graph, Admin.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/src/managers/admin.hpp"
#include "engine/src/managers/episodes.hpp"
#include "engine/src/managers/graph.hpp"
#include "engine/src/managers/knowledge.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/store/categories.hpp"
#include "engine/src/store/embeddings.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/implicit.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/strengths.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// What a hook saw when it was called.
struct HookCall {
  // The id the hook was handed, which tests compare with the id that store returned.
  EpisodeId id = 0;
  // Whether the connection was still inside a transaction when the hook ran; every test expects
  // false, so a hook that fired before the commit would show up here.
  bool in_transaction = false;
  std::int64_t episode_rows = 0;  // rows of that id visible to the hook

  // Defaulted equality lets EXPECT_EQ compare whole vectors of calls in one step, and PrintTo
  // makes a failing comparison print each call as "{id, in_transaction=…, rows=…}" instead of raw
  // bytes.
  friend bool operator==(const HookCall&, const HookCall&) = default;
  friend void PrintTo(const HookCall& c, std::ostream* os) {
    *os << "{" << c.id << ", in_transaction=" << c.in_transaction << ", rows=" << c.episode_rows << "}";
  }
};

// The store fixture's memory, with an embedding provider and hooks that
// record what they are asked.
class ManagersTest : public StoreTest {
 protected:
  // --- Installed components ---

  // Answers every text with `answer`, or fails when it is absent; records
  // every text it is given in `embedded_`, marked when it was asked inside a
  // transaction (which holds the write lock while the model works).
  class RecordingProvider : public EmbeddingProvider {
   public:
    // Holds references to the fixture's log and connection, so both must outlive the provider;
    // memory takes ownership of the provider through the unique_ptr built in install_provider.
    RecordingProvider(std::vector<std::string>& log, std::optional<Embedding> answer, const Connection& db)
        : log_(log), answer_(std::move(answer)), db_(db) {}
    // The text is logged before the answer is chosen, so failing calls are recorded too; the
    // suffix only appears when the connection is in a transaction, which lets a test's exact
    // string comparison catch an embedding requested under the write lock.
    Result<Embedding> embed(std::string_view text) override {
      log_.push_back(std::string(text) + (db_.in_transaction() ? " [inside a transaction]" : ""));
      // With no answer every call fails with a provider error; store then keeps the episode
      // without a vector, while a query falls back to its words.
      if (!answer_.has_value()) return std::unexpected(TarnuError::provider("no vectors today"));
      return *answer_;
    }

   private:
    std::vector<std::string>& log_;
    std::optional<Embedding> answer_;
    const Connection& db_;
  };

  // Hooks that record each stored id with what the connection showed at that moment.
  class RecordingHooks : public MemoryHooks {
   public:
    RecordingHooks(std::vector<HookCall>& log, Connection& db) : log_(log), db_(db) {}
    // Counts the rows of the id through the same connection the memory writes with, so a count of
    // 1 proves the episode is visible to a reader when the hook runs; a failing count query is
    // recorded as -1.
    void on_episode_stored(EpisodeId id) override {
      const Result<std::int64_t> rows =
          db_.query_value<std::int64_t>("SELECT count(*) FROM episodes WHERE id = ?1", id);
      log_.push_back({id, db_.in_transaction(), rows.value_or(-1)});
    }

   private:
    std::vector<HookCall>& log_;
    Connection& db_;
  };

  // Replaces whatever provider memory had; the new one logs into embedded_ and answers with
  // `answer`, or fails on every text when it is absent.
  void install_provider(std::optional<Embedding> answer) {
    memory().set_embedding_provider(std::make_unique<RecordingProvider>(embedded_, std::move(answer), db()));
  }
  // Replaces memory's hooks with ones that append to hook_calls_; tests install them after setup
  // stores when those calls should not be counted.
  void install_hooks() { memory().set_hooks(std::make_unique<RecordingHooks>(hook_calls_, db())); }

  // --- Writing ---

  static NewEpisode turn(std::string_view content, std::string_view session = "s1", std::int64_t timestamp = 1000) {
    NewEpisode episode;
    episode.content = content;
    episode.session_id = session;
    episode.timestamp = timestamp;
    return episode;
  }

  // A failing store is reported as a non-fatal failure and gives -1, so the test runs on; later
  // checks such as ASSERT_GT(id, 0) or a missing row then point at the failure.
  EpisodeId store(const NewEpisode& episode) {
    Result<EpisodeId> id = Episodes(memory()).store(episode);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    return id.value_or(-1);
  }

  // A semantic node with its strength row, as consolidation leaves one.
  NodeId node(std::string_view content, SemanticType type = SemanticType::kFact, float confidence = 0.5f,
              std::optional<Embedding> embedding = std::nullopt) {
    // Fields in order: content, type, confidence, an empty list of cited episodes, the optional
    // vector and an empty last field.
    const NewSemanticNode fresh{std::string(content), type, confidence, {}, std::move(embedding), {}};
    Result<NodeId> id = store_semantic_node(db(), fresh);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    // The strength row makes the node rankable: filters and strength purges see it as
    // consolidation leaves it; the strength-purge test builds one node without this row to show
    // such nodes are kept.
    EXPECT_TRUE(init_strength(db(), {NodeKind::kSemantic, id.value_or(0)}).has_value());
    return id.value_or(-1);
  }

  // Stores a category with `label` and its prototype node and, when `parent` is given, makes it a
  // subcategory; the third argument is left absent.
  std::int64_t category(std::string_view label, NodeId prototype, std::optional<std::int64_t> parent = std::nullopt) {
    Result<std::int64_t> id = store_category(db(), label, prototype, std::nullopt, parent);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    return id.value_or(-1);
  }

  // Puts the node into the category; the status test counts two member_of links for each
  // assignment made this way.
  void assign(NodeId id, std::int64_t category_id) {
    const Status assigned = assign_node_to_category(db(), id, category_id);
    EXPECT_TRUE(assigned.has_value()) << error_message(assigned);
  }

  // Creates a link directly in the links table, topical unless a type is given; the nodes at
  // either end need not exist.
  void link(NodeRef source, NodeRef target, float weight, LinkType type = LinkType::kTopical) {
    EXPECT_TRUE(create_link(db(), source, target, weight, type).has_value());
  }

  // Overwrites the retrieval strength of an existing strength row; the check that exactly one row
  // changed makes a wrong kind or id fail at once instead of leaving the node at its old strength,
  // though ASSERT here only leaves the helper, not the test.
  void set_retrieval_strength(std::string_view kind, std::int64_t id, float strength) {
    const Result<int> changed =
        db().execute("UPDATE node_strengths SET retrieval_strength = ?3 WHERE node_type = ?1 AND node_id = ?2", kind,
                     id, strength);
    ASSERT_TRUE(changed.has_value()) << error_message(changed);
    ASSERT_EQ(*changed, 1) << kind << ' ' << id;
  }


  // The tombstones as "kind id reason", oldest first.
  std::vector<std::string> tombstones() {
    // Ordering by the tombstone's own id lists them in the order they were written.
    Result<std::vector<std::string>> rows = db().query_all(
        "SELECT node_type || ' ' || node_id || ' ' || reason FROM tombstones ORDER BY id",
        [](const Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows.has_value()) << error_message(rows);
    return rows.value_or(std::vector<std::string>{});
  }

  // The row count of each table, for what a purge really deleted.
  struct Census {
    // One count per table; a purge test subtracts a census taken after the purge from one taken
    // before to learn how many rows of each kind went.
    std::int64_t episodes, nodes, links, embeddings, strengths, categories, preferences, impressions, tombstones;
  };
  // Each field is a separate count query, so the census is not one consistent read; the tests take
  // it only while no write is running.
  Census census() {
    return {scalar("SELECT count(*) FROM episodes"),     scalar("SELECT count(*) FROM semantic_nodes"),
            scalar("SELECT count(*) FROM links"),        scalar("SELECT count(*) FROM embeddings"),
            scalar("SELECT count(*) FROM node_strengths"), scalar("SELECT count(*) FROM categories"),
            scalar("SELECT count(*) FROM preferences"),  scalar("SELECT count(*) FROM impressions"),
            scalar("SELECT count(*) FROM tombstones")};
  }

  // Everything a failed write must leave as it was, as one text.
  std::string snapshot() {
    // Nine counts (episodes, nodes, links, embeddings, strengths, preferences, impressions,
    // tombstones, then full-text matches for 'kept OR doomed', which catches an index entry left
    // by a rolled-back insert), then every category as id:prototype:member_count:parent and every
    // node as id:category; an empty store reads "0,0,0,0,0,0,0,0,0||".
    Result<std::string> text = db().query_value<std::string>(
        "SELECT (SELECT count(*) FROM episodes) || ',' || (SELECT count(*) FROM semantic_nodes) || ',' || "
        "(SELECT count(*) FROM links) || ',' || (SELECT count(*) FROM embeddings) || ',' || "
        "(SELECT count(*) FROM node_strengths) || ',' || (SELECT count(*) FROM preferences) || ',' || "
        "(SELECT count(*) FROM impressions) || ',' || (SELECT count(*) FROM tombstones) || ',' || "
        "(SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'kept OR doomed') || '|' || "
        "ifnull((SELECT group_concat(id || ':' || prototype_node_id || ':' || member_count || ':' || "
        "ifnull(parent_id, '-'), ' ') FROM categories), '') || '|' || "
        "ifnull((SELECT group_concat(id || ':' || ifnull(category_id, '-'), ' ') FROM semantic_nodes), '')");
    EXPECT_TRUE(text.has_value()) << error_message(text);
    return text.value_or("");
  }

  std::optional<Tarnu> memory_;
  std::vector<std::string> embedded_;  // texts the provider was asked to embed
  // Every hook call in the order it came, written by RecordingHooks.
  std::vector<HookCall> hook_calls_;
};

// Packs the report's four counters (episodes, nodes, links, embeddings, in that order) so one
// EXPECT_EQ compares them all and prints every value on failure.
std::array<std::uint32_t, 4> counts(const PurgeReport& r) {
  return {r.episodes_deleted, r.nodes_deleted, r.links_deleted, r.embeddings_deleted};
}

// The seven status counts in the order episodes, semantic nodes, preferences, impressions, links,
// embeddings, categories; StatusCountsEachStore relies on this order.
std::array<std::uint64_t, 7> counts(const MemoryStatus& s) {
  return {s.episode_count, s.semantic_node_count, s.preference_count, s.impression_count,
          s.link_count,    s.embedding_count,     s.category_count};
}

// --- Episodes::store: validation ---------------------------------------------------

struct InvalidEpisode {
  // Used both as the generated test name and as what PrintTo shows.
  const char* name;
  std::string content;
  std::string session;
  std::optional<Embedding> embedding;
  // Compared in full with message(), so the "invalid input: " prefix is part of it.
  const char* message;  // the display text of the error
};

// Prints only the name, so a failure does not dump a 100KB content string into the log.
void PrintTo(const InvalidEpisode& c, std::ostream* os) { *os << c.name; }

class EpisodeValidationTest : public ManagersTest, public testing::WithParamInterface<InvalidEpisode> {};

// Each failure writes nothing (no row anywhere, no tombstone), asks no
// provider and calls no hook.
TEST_P(EpisodeValidationTest, FailsWithItsMessageAndWritesNothing) {
  // A provider and hooks are installed only so the test can show that neither is reached when
  // validation fails.
  install_provider(Embedding{1.0f});
  install_hooks();
  NewEpisode episode = turn(GetParam().content, GetParam().session);
  episode.embedding = GetParam().embedding;
  // No episode 1 exists in the fresh store, yet each case expects its own message rather than the
  // preceding-episode one, so these checks run before the preceding episode is looked up.
  episode.context.preceding_episode = 1;

  Result<EpisodeId> stored = Episodes(memory()).store(episode);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), TarnuError::Kind::kInvalidInput);
  EXPECT_EQ(stored.error().message(), GetParam().message);
  // Nothing was written anywhere: all nine counts are zero and there are no categories and no
  // nodes.
  EXPECT_EQ(snapshot(), "0,0,0,0,0,0,0,0,0||");
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts"), 0);
  EXPECT_TRUE(embedded_.empty());
  EXPECT_TRUE(hook_calls_.empty());
  // Validation fails before a transaction is opened, or any transaction opened is closed again.
  EXPECT_FALSE(db().in_transaction());
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The checks run in the order content, session, size, embedding: an all-whitespace content (tab,
// newline, U+3000 and U+00A0 count as whitespace) fails first, a blank session next, then more
// than 102400 bytes counted untrimmed (1 + 102399 + 2 = 102402 bytes in one case), then any NaN or
// infinite element.
INSTANTIATE_TEST_SUITE_P(
    Managers, EpisodeValidationTest,
    testing::Values(
        InvalidEpisode{"ContentOfSpaces", "   ", "s1", std::nullopt,
                       "invalid input: episode content must not be empty"},
        InvalidEpisode{"ContentOfOtherWhiteSpace", "\t\n\u3000\u00a0", "s1", std::nullopt,
                       "invalid input: episode content must not be empty"},
        // Content is checked before the session, the session before the size.
        InvalidEpisode{"ContentBeforeSession", " ", "  ", std::nullopt,
                       "invalid input: episode content must not be empty"},
        InvalidEpisode{"SessionOfTwoSpaces", "hello", "  ", std::nullopt,
                       "invalid input: session_id must not be empty"},
        InvalidEpisode{"SessionBeforeSize", std::string(102401, 'a'), "", std::nullopt,
                       "invalid input: session_id must not be empty"},
        InvalidEpisode{"OneByteTooLong", std::string(102401, 'a'), "s1", std::nullopt,
                       "invalid input: episode content exceeds 100KB limit (102401 bytes)"},
        // Untrimmed length: spaces around the words count.
        InvalidEpisode{"SpacesCountTowardsTheSize", " " + std::string(102399, 'a') + "  ", "s1", std::nullopt,
                       "invalid input: episode content exceeds 100KB limit (102402 bytes)"},
        InvalidEpisode{"SizeBeforeEmbedding", std::string(102401, 'a'), "s1", Embedding{kNaN},
                       "invalid input: episode content exceeds 100KB limit (102401 bytes)"},
        InvalidEpisode{"Infinity", "hello", "s1", Embedding{0.5f, kInf},
                       "invalid input: embedding contains NaN or infinity values"},
        InvalidEpisode{"NegativeInfinity", "hello", "s1", Embedding{-kInf, 0.5f},
                       "invalid input: embedding contains NaN or infinity values"},
        InvalidEpisode{"NaN", "hello", "s1", Embedding{0.0f, kNaN, 1.0f},
                       "invalid input: embedding contains NaN or infinity values"}),
    [](const testing::TestParamInfo<InvalidEpisode>& info) { return std::string(info.param.name); });

// 102400 bytes (100 × 1024) is the largest content accepted, so the limit is inclusive.
TEST_F(ManagersTest, EpisodeOfExactly100KBIsStored) {
  const EpisodeId id = store(turn(std::string(102400, 'a')));
  EXPECT_EQ(Episodes(memory()).by_session("s1").value_or(std::vector<Episode>{}).size(), 1u);
  EXPECT_GT(id, 0);
}

// --- Episodes::store: what it writes ------------------------------------------------

TEST_F(ManagersTest, StoredEpisodeHasItsRowAndStrengthButNoVectorWithoutOne) {
  install_hooks();
  // Leading and trailing spaces are kept in the stored content, and the given timestamp is stored
  // as it is rather than replaced by the current time.
  NewEpisode episode = turn("  the cat sat  ", "s1", 1234);
  episode.role = Role::kAssistant;
  episode.context.topics = {"cats"};
  // Taken before the store so last_accessed can be checked against it without knowing the exact
  // clock value.
  const std::int64_t before = unix_now();
  const EpisodeId id = store(episode);

  Result<Episode> read = get_episode(db(), id);
  ASSERT_TRUE(read.has_value()) << error_message(read);
  EXPECT_EQ(read->content, "  the cat sat  ");
  EXPECT_EQ(read->role, Role::kAssistant);
  EXPECT_EQ(read->session_id, "s1");
  EXPECT_EQ(read->timestamp, 1234);
  EXPECT_EQ(read->context, episode.context);

  const std::string strength = "FROM node_strengths WHERE node_type = 'episode' AND node_id = " + std::to_string(id);
  // A new episode starts at storage strength 0.5, retrieval strength 1.0 and one access.
  EXPECT_EQ(real("SELECT storage_strength " + strength), 0.5);
  EXPECT_EQ(real("SELECT retrieval_strength " + strength), 1.0);
  EXPECT_EQ(scalar("SELECT access_count " + strength), 1);
  EXPECT_GE(scalar("SELECT last_accessed " + strength), before);
  // With no provider and no vector given there is no embeddings row, and with no preceding episode
  // there is no link.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 0);
  // The full-text index gets the episode, so a word of it matches exactly one row.
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'cat'"), 1);

  // The hook hears of the id once the episode is committed and visible.
  EXPECT_EQ(hook_calls_, (std::vector<HookCall>{{id, false, 1}}));
}

// Which vector is stored, by what is given and what the provider does.
struct VectorChoice {
  const char* name;
  std::optional<Embedding> given;
  // When false no provider is installed at all, which differs from one installed that fails.
  bool provider_installed;
  std::optional<Embedding> provider_answer;  // absent: the provider fails
  std::optional<Embedding> stored;           // absent: no embeddings row
  // Whether the provider's log must hold the episode's text after the store.
  bool provider_asked;
};

void PrintTo(const VectorChoice& c, std::ostream* os) { *os << c.name; }

class EpisodeVectorTest : public ManagersTest, public testing::WithParamInterface<VectorChoice> {};

TEST_P(EpisodeVectorTest, StoresTheChosenVector) {
  const VectorChoice& c = GetParam();
  // Without this the memory has no provider and only a given vector can be stored.
  if (c.provider_installed) install_provider(c.provider_answer);
  install_hooks();
  NewEpisode episode = turn("  Pour the tea  ");
  episode.embedding = c.given;
  const EpisodeId id = store(episode);
  ASSERT_GT(id, 0);

  Result<std::optional<Embedding>> vector = get_embedding(db(), "episode", id);
  ASSERT_TRUE(vector.has_value()) << error_message(vector);
  // get_embedding reads back the stored vector, or gives an absent optional when there is no row,
  // which matches the cases whose `stored` is absent.
  EXPECT_EQ(*vector, c.stored);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), c.stored.has_value() ? 1 : 0);
  if (c.stored.has_value()) {
    // Four bytes per float: {1.0, -2.5} is an 8-byte blob and an empty vector a 0-byte one.
    EXPECT_EQ(scalar("SELECT length(embedding) FROM embeddings"), static_cast<std::int64_t>(4 * c.stored->size()));
    EXPECT_EQ(scalar("SELECT model = '' FROM embeddings"), 1);
  }
  // The provider gets the content as it is, untrimmed, before the transaction.
  EXPECT_EQ(embedded_, c.provider_asked ? std::vector<std::string>{"  Pour the tea  "} : std::vector<std::string>{});
  // Whatever the provider did, the episode, its strength row and the hook call
  // are there.
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths"), 1);
  EXPECT_EQ(hook_calls_.size(), 1u);
}

// A given vector always wins and the provider is not asked; the provider is asked only when none
// is given, and its failure just leaves the episode without a vector; an empty vector, given or
// provided, still gets a row with an empty blob.
INSTANTIATE_TEST_SUITE_P(
    Managers, EpisodeVectorTest,
    testing::Values(
        VectorChoice{"NothingGiven", std::nullopt, false, std::nullopt, std::nullopt, false},
        VectorChoice{"Given", Embedding{1.0f, -2.5f}, false, std::nullopt, Embedding{1.0f, -2.5f}, false},
        VectorChoice{"GivenBeatsProvider", Embedding{1.0f, -2.5f}, true, Embedding{9.0f}, Embedding{1.0f, -2.5f},
                     false},
        VectorChoice{"FromProvider", std::nullopt, true, Embedding{0.25f, 0.5f, 0.75f}, Embedding{0.25f, 0.5f, 0.75f},
                     true},
        VectorChoice{"ProviderFailureIgnored", std::nullopt, true, std::nullopt, std::nullopt, true},
        VectorChoice{"GivenEmptyIsAnEmptyBlob", Embedding{}, true, Embedding{9.0f}, Embedding{}, false},
        VectorChoice{"ProvidedEmptyIsAnEmptyBlob", std::nullopt, true, Embedding{}, Embedding{}, true}),
    [](const testing::TestParamInfo<VectorChoice>& info) { return std::string(info.param.name); });

// Storing a turn whose preceding episode is set links that earlier episode to the new one.
TEST_F(ManagersTest, PrecedingEpisodeGetsOneTemporalLinkToTheNewOne) {
  const EpisodeId first = store(turn("first"));
  NewEpisode second = turn("second");
  second.context.preceding_episode = first;
  const EpisodeId id = store(second);

  Result<std::vector<Link>> links = get_links_from(db(), {NodeKind::kEpisode, first});
  ASSERT_TRUE(links.has_value()) << error_message(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().target, (NodeRef{NodeKind::kEpisode, id}));
  EXPECT_EQ(links->front().link_type, LinkType::kTemporal);
  // The temporal link weighs 0.5 forward, from the earlier episode to the later, and 0.25
  // backward.
  EXPECT_EQ(links->front().forward_weight, 0.5f);
  EXPECT_EQ(links->front().backward_weight, 0.25f);
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 1);
}

// A preceding episode that is not stored (never was, or was purged) refuses
// the turn: no row, no vector, no link to nowhere, no hook.
TEST_F(ManagersTest, PrecedingEpisodeThatIsNotStoredRefusesTheTurn) {
  const EpisodeId first = store(turn("first"));
  // Purging session s1 removes `first`, so its id now names an episode that was stored once but is
  // gone.
  ASSERT_TRUE(Admin(memory()).purge({PurgeFilter::BySession{"s1"}}).has_value());
  const EpisodeId kept = store(turn("kept", "s2"));
  const std::string before = snapshot();
  install_hooks();
  // Three ids that name no stored episode: one purged, one past the highest id given so far, and a
  // negative one.
  for (const EpisodeId missing : {first, kept + 1, EpisodeId{-1}}) {
    NewEpisode orphan = turn("orphan", "s2");
    // A given vector is set so that a refused turn would otherwise have written an embeddings row
    // as well.
    orphan.embedding = Embedding{1.0f};
    orphan.context.preceding_episode = missing;
    Result<EpisodeId> stored = Episodes(memory()).store(orphan);
    ASSERT_FALSE(stored.has_value()) << missing;
    EXPECT_EQ(stored.error().kind(), TarnuError::Kind::kInvalidInput);
    EXPECT_EQ(stored.error().message(),
              "invalid input: preceding_episode " + std::to_string(missing) + " is no stored episode");
    // The snapshot taken before the loop still holds, including the tombstone of the purge, for
    // each refused id.
    EXPECT_EQ(snapshot(), before) << missing;
    EXPECT_FALSE(db().in_transaction());
  }
  EXPECT_TRUE(hook_calls_.empty());
}

// A step that fails inside the transaction takes the earlier steps with it.
class EpisodeRollbackTest : public ManagersTest, public testing::WithParamInterface<const char*> {};

TEST_P(EpisodeRollbackTest, FailingStepLeavesNothing) {
  const EpisodeId first = store(turn("kept"));
  const std::string before = snapshot();
  install_hooks();
  // The trigger aborts any insert into the named table; each of the three tables is written after
  // the episode row, since each needs the new episode's id, so a passing test shows the rollback
  // removes the episode row as well.
  exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + GetParam() +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  NewEpisode episode = turn("doomed");
  // The vector and the preceding episode make the store write to all three tables, so each
  // parameter's trigger is reached.
  episode.embedding = Embedding{1.0f};
  episode.context.preceding_episode = first;

  // The message carries the text of the trigger's RAISE.
  EXPECT_EQ(error_message(Episodes(memory()).store(episode)), "database error in : refused");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes WHERE content = 'doomed'"), 0);
  EXPECT_TRUE(hook_calls_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Managers, EpisodeRollbackTest, testing::Values("embeddings", "node_strengths", "links"));

// --- Episodes::store_many and providers that give up --------------------------------------

// A provider with a batch call of its own. Each text gets the vector {its
// length}; a text holding "fail" fails like a broken model, one holding "stop"
// fails and asks for the operation to be given up. Records every call.
class BatchProvider : public EmbeddingProvider {
 public:
  // Without a batch call of its own (`own_batch` false) it keeps the default.
  explicit BatchProvider(std::vector<std::string>& log, bool own_batch = true) : log_(log), own_batch_(own_batch) {}
  // Logs "embed" and the text, then answers as every other call does.
  Result<Embedding> embed(std::string_view text) override {
    log_.push_back("embed " + std::string(text));
    return answer(text);
  }
  // Queries come here, so the log tells a query's embedding apart from a stored episode's.
  Result<Embedding> embed_query(std::string_view text) override {
    log_.push_back("embed_query " + std::string(text));
    return answer(text);
  }
  // One log entry for the whole call, the texts joined by spaces, and one answer per text in the
  // same order; this batch answers every text even after one asks to stop.
  std::vector<Result<Embedding>> embed_batch(std::span<const std::string_view> texts, EmbeddedTexts what) override {
    // With own_batch false the base class's default batch runs; the tests show it calls embed once
    // per text and stops after an abandoning failure.
    if (!own_batch_) return EmbeddingProvider::embed_batch(texts, what);
    std::string call = "embed_batch";
    std::vector<Result<Embedding>> vectors;
    for (const std::string_view text : texts) {
      call += " " + std::string(text);
      vectors.push_back(answer(text));
    }
    log_.push_back(call);
    return vectors;
  }
  // Lets the memory ask after a failure whether the provider gave up.
  bool abandoned() const override { return abandoned_; }

 private:
  Result<Embedding> answer(std::string_view text) {
    // Overwritten on every text, so it tells about the last text answered: "stop now" leaves it
    // true, but a later text without "stop" would clear it again.
    abandoned_ = text.find("stop") != std::string_view::npos;
    if (abandoned_ || text.find("fail") != std::string_view::npos) {
      return std::unexpected(TarnuError::provider("cannot embed " + std::string(text)));
    }
    // The vector is the text's length in bytes: "abcd" gives {4} and "before" gives {6}.
    return Embedding{static_cast<float>(text.size())};
  }

  std::vector<std::string>& log_;
  bool own_batch_;
  bool abandoned_ = false;
};

class StoreManyTest : public ManagersTest {
 protected:
  // Installs a BatchProvider logging into calls_, with its own batch call unless `own_batch` is
  // false.
  void install_batch_provider(bool own_batch = true) {
    memory().set_embedding_provider(std::make_unique<BatchProvider>(calls_, own_batch));
  }

  // The stored vectors as "id:first element", "id:-" for an empty one.
  std::vector<std::string> vectors() {
    // Each episode's vector as "id:first element", read back and decoded from the stored blob, in
    // id order.
    Result<std::vector<std::string>> rows = db().query_all(
        "SELECT node_id, embedding FROM embeddings WHERE node_type = 'episode' ORDER BY node_id",
        [](const Row& row) -> Result<std::string> {
          TARNU_ASSIGN_OR_RETURN(const std::int64_t id, row.get<std::int64_t>(0));
          TARNU_ASSIGN_OR_RETURN(const BlobView bytes, row.get<BlobView>(1));
          const Embedding vector = decode_embedding(bytes);
          // The first element is cast to int, which suits BatchProvider's whole-number lengths; an
          // empty vector shows as "-".
          return std::to_string(id) + ":" + (vector.empty() ? "-" : std::to_string(static_cast<int>(vector[0])));
        });
    EXPECT_TRUE(rows.has_value()) << error_message(rows);
    return rows.value_or(std::vector<std::string>{});
  }

  // Every provider call as BatchProvider logs it.
  std::vector<std::string> calls_;
};

// Each turn is written as store writes it, the provider is asked once for
// the turns without a vector, and the hooks hear of every id after the commit.
TEST_F(StoreManyTest, StoresEachTurnAsStoreDoesWithOneBatchCall) {
  install_batch_provider();
  install_hooks();
  // Stored with store, so the provider is asked once with embed and this turn's vector is {6}.
  const EpisodeId before = store(turn("before"));
  std::vector<NewEpisode> turns = {turn("ab"), turn("given"), turn("broken fail"), turn("abcd", "s2", 7)};
  // A given vector means this turn is left out of the batch.
  turns[1].embedding = Embedding{99.0f};
  turns[3].context.preceding_episode = before;
  // Clears the setup's provider call and hook call so only store_many's remain.
  calls_.clear();
  hook_calls_.clear();

  Result<std::vector<EpisodeId>> ids = Episodes(memory()).store_many(turns);
  ASSERT_TRUE(ids.has_value()) << error_message(ids);
  // store_many hands out consecutive ids in list order, right after the last id stored.
  const std::vector<EpisodeId> expected = {before + 1, before + 2, before + 3, before + 4};
  EXPECT_EQ(*ids, expected);
  // Only the three turns without a vector are sent, in list order, in one batch call.
  EXPECT_EQ(calls_, std::vector<std::string>{"embed_batch ab broken fail abcd"});
  const auto id = [](EpisodeId n) { return std::to_string(n); };
  // The batch's plain failure for "broken fail" leaves only that turn without a vector; "ab" gets
  // 2, "abcd" 4 and the given vector 99 is kept.
  EXPECT_EQ(vectors(), (std::vector<std::string>{id(before) + ":6", id(before + 1) + ":2", id(before + 2) + ":99",
                                                 id(before + 4) + ":4"}));
  // Five strength rows: the setup turn's and one for each of the four stored turns, the one
  // without a vector included.
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths"), 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'temporal' AND source_id = " + id(before) +
                   " AND target_id = " + id(before + 4)),
            1);
  Result<Episode> last = get_episode(db(), before + 4);
  ASSERT_TRUE(last.has_value()) << error_message(last);
  EXPECT_EQ(last->session_id, "s2");
  EXPECT_EQ(last->timestamp, 7);
  // Each id is reported once, in list order, after the commit, with its row visible.
  EXPECT_EQ(hook_calls_, (std::vector<HookCall>{{before + 1, false, 1}, {before + 2, false, 1},
                                                {before + 3, false, 1}, {before + 4, false, 1}}));
}

// A provider without a batch call of its own is asked text by text.
TEST_F(StoreManyTest, DefaultBatchEmbedsTextByText) {
  // RecordingProvider has no batch call of its own, so the default asks embed for each text.
  install_provider(Embedding{0.5f});
  Result<std::vector<EpisodeId>> ids = Episodes(memory()).store_many(std::vector<NewEpisode>{turn("one"), turn("two")});
  ASSERT_TRUE(ids.has_value()) << error_message(ids);
  EXPECT_EQ(embedded_, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 2);
}

TEST_F(StoreManyTest, EmptyListStoresNothing) {
  install_batch_provider();
  // An empty list succeeds with no ids and does not call the provider.
  Result<std::vector<EpisodeId>> ids = Episodes(memory()).store_many({});
  ASSERT_TRUE(ids.has_value()) << error_message(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(calls_.empty());
}

// An invalid turn anywhere fails the list before anything is written or embedded.
TEST_F(StoreManyTest, InvalidTurnFailsTheWholeListWithItsPlace) {
  install_batch_provider();
  store(turn("kept"));
  const std::string before = snapshot();
  calls_.clear();
  Result<std::vector<EpisodeId>> ids =
      Episodes(memory()).store_many(std::vector<NewEpisode>{turn("fine"), turn("fine too"), turn("orphan", "  ")});
  // The error names the failing turn by its index in the list.
  EXPECT_EQ(error_message(ids), "invalid input: episodes[2]: session_id must not be empty");
  EXPECT_EQ(snapshot(), before);
  // The provider was not called, so every turn is validated before any text is sent for embedding.
  EXPECT_TRUE(calls_.empty());
}

// A turn may follow one stored earlier in the same list; one that follows no
// stored turn fails the list with its place, and none of it is written.
TEST_F(StoreManyTest, PrecedingEpisodeMayBeEarlierInTheListButMustBeStored) {
  const EpisodeId before = store(turn("before"));
  std::vector<NewEpisode> turns = {turn("one"), turn("two")};
  // before + 1 is the id the first turn of this list will get, so the second turn follows a turn
  // of its own list.
  turns[1].context.preceding_episode = before + 1;
  Result<std::vector<EpisodeId>> ids = Episodes(memory()).store_many(turns);
  ASSERT_TRUE(ids.has_value()) << error_message(ids);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'temporal' AND source_id = " +
                   std::to_string(before + 1) + " AND target_id = " + std::to_string(before + 2)),
            1);

  const std::string stored = snapshot();
  // The next call would hand out before + 3 and before + 4, so before + 10 names neither a stored
  // turn nor one of the list.
  turns[1].context.preceding_episode = before + 10;
  EXPECT_EQ(error_message(Episodes(memory()).store_many(turns)),
            "invalid input: episodes[1]: preceding_episode " + std::to_string(before + 10) + " is no stored episode");
  EXPECT_EQ(snapshot(), stored);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(StoreManyTest, FailingWriteRollsBackEveryTurn) {
  const std::string before = snapshot();
  install_hooks();
  // Only the third turn's insert is refused, so the first two have been written when the failure
  // comes and must be rolled back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON episodes WHEN NEW.content = 'third' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Result<std::vector<EpisodeId>> ids =
      Episodes(memory()).store_many(std::vector<NewEpisode>{turn("first"), turn("second"), turn("third")});
  EXPECT_EQ(error_message(ids), "database error in : refused");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(hook_calls_.empty());
}

// The default batch goes text by text and asks nothing after a stop.
TEST_F(StoreManyTest, DefaultBatchStopsAtAnAbandoningFailure) {
  // The default batch is used, so the provider is asked through embed, text by text.
  install_batch_provider(false);
  const std::string before = snapshot();
  Result<std::vector<EpisodeId>> ids = Episodes(memory()).store_many(
      std::vector<NewEpisode>{turn("one fail"), turn("two stop"), turn("three")});
  EXPECT_EQ(error_message(ids), "provider error: cannot embed two stop");
  // "one fail" is a plain failure and the default goes on, "two stop" asks to give up and "three"
  // is never sent.
  EXPECT_EQ(calls_, (std::vector<std::string>{"embed one fail", "embed two stop"}));
  EXPECT_EQ(snapshot(), before);
}

// A provider that gives up fails the operation with its failure, and nothing
// is written; a plain failure of the same provider is only a missing vector.
TEST_F(StoreManyTest, AbandoningProviderFailsEveryOperation) {
  install_batch_provider();
  // A plain failure while storing this turn only leaves it without a vector; the store succeeds.
  store(turn("kept fail"));
  const std::string before = snapshot();

  // A single store fails with the provider's error when the provider gave up.
  EXPECT_EQ(error_message(Episodes(memory()).store(turn("please stop"))), "provider error: cannot embed please stop");
  // Both texts go in one batch; the last one asked to stop, so abandoned() is true after the call
  // and the whole list fails.
  EXPECT_EQ(error_message(Episodes(memory()).store_many(std::vector<NewEpisode>{turn("fine"), turn("stop now")})),
            "provider error: cannot embed stop now");
  Query query;
  query.text = "stop here";
  query.max_results = 3;
  // A query whose embedding the provider abandons fails instead of falling back to its words.
  EXPECT_EQ(error_message(Knowledge(memory()).query(query)), "provider error: cannot embed stop here");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(), before);
  // Queries ask embed_query; the query above never ran, so nothing was learnt.
  EXPECT_EQ(calls_, (std::vector<std::string>{"embed kept fail", "embed please stop", "embed_batch fine stop now",
                                              "embed_query stop here"}));
}

// --- Knowledge::query -------------------------------------------------------------------

struct InvalidQuery {
  // The generated test name and what PrintTo shows.
  const char* name;
  std::string text;
  // Zero is refused, any other count is accepted.
  std::size_t max_results;
  const char* message;
};

void PrintTo(const InvalidQuery& c, std::ostream* os) { *os << c.name; }

class QueryValidationTest : public ManagersTest, public testing::WithParamInterface<InvalidQuery> {};

TEST_P(QueryValidationTest, FailsWithItsMessage) {
  // One stored episode, so a query that got past validation could find something.
  store(turn("hello there"));
  // The provider is installed only to show validation fails before any embedding is requested.
  install_provider(Embedding{1.0f});
  Query query;
  query.text = GetParam().text;
  query.max_results = GetParam().max_results;
  Result<std::vector<ScoredMemory>> found = Knowledge(memory()).query(query);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), TarnuError::Kind::kInvalidInput);
  EXPECT_EQ(found.error().message(), GetParam().message);
  EXPECT_TRUE(embedded_.empty());
}

// Checks run in the order emptiness, max_results, size; the size is counted untrimmed, so "hello"
// followed by 102396 spaces is 102401 bytes and too long.
INSTANTIATE_TEST_SUITE_P(
    Managers, QueryValidationTest,
    testing::Values(
        InvalidQuery{"ThreeSpaces", "   ", 5, "invalid input: query text must not be empty"},
        InvalidQuery{"EmptyBeforeMaxResults", "", 0, "invalid input: query text must not be empty"},
        InvalidQuery{"MaxResultsZero", "hello", 0, "invalid input: max_results must be greater than 0"},
        InvalidQuery{"MaxResultsBeforeSize", std::string(102401, 'a'), 0,
                     "invalid input: max_results must be greater than 0"},
        InvalidQuery{"OneByteTooLong", std::string(102401, 'a'), 5,
                     "invalid input: query text exceeds 100KB limit (102401 bytes)"},
        InvalidQuery{"SpacesCountTowardsTheSize", "hello" + std::string(102396, ' '), 5,
                     "invalid input: query text exceeds 100KB limit (102401 bytes)"}),
    [](const testing::TestParamInfo<InvalidQuery>& info) { return std::string(info.param.name); });

// Exactly 102400 bytes is accepted; with nothing stored the query finds nothing but does not fail.
TEST_F(ManagersTest, QueryOfExactly100KBRuns) {
  Query query;
  query.text = std::string(102400, 'a');
  query.max_results = 1;
  Result<std::vector<ScoredMemory>> found = Knowledge(memory()).query(query);
  ASSERT_TRUE(found.has_value()) << error_message(found);
  EXPECT_TRUE(found->empty());
}

// A memory in which only a vector finds the episode: no word of the query
// occurs in it.
class ManagersQueryProviderTest : public ManagersTest {
 protected:
  void SetUp() override {
    ManagersTest::SetUp();
    // No provider is installed during SetUp, so the stored vector is exactly the one given, {1,
    // 0}.
    NewEpisode episode = turn("apples and pears");
    episode.embedding = Embedding{1.0f, 0.0f};
    apples_ = store(episode);
  }

  // The default text shares no word with "apples and pears", so it can only find the episode by
  // vector; max_results is 5.
  std::vector<NodeRef> found(std::optional<Embedding> embedding = std::nullopt, std::string text = "  zebra  ") {
    Query query;
    query.text = std::move(text);
    query.max_results = 5;
    query.embedding = std::move(embedding);
    Result<std::vector<ScoredMemory>> results = Knowledge(memory()).query(query);
    EXPECT_TRUE(results.has_value()) << error_message(results);
    std::vector<NodeRef> nodes;
    for (const ScoredMemory& m : results.value_or(std::vector<ScoredMemory>{})) nodes.push_back(m.node);
    return nodes;
  }

  EpisodeId apples_ = 0;
};

TEST_F(ManagersQueryProviderTest, ProviderEmbedsTheUntrimmedTextOfAQueryWithoutVector) {
  EXPECT_TRUE(found().empty());  // no provider, no vector: nothing matches "zebra"
  install_provider(Embedding{1.0f, 0.0f});
  // The provider's {1, 0} equals the stored vector, so the episode is found.
  EXPECT_EQ(found(), (std::vector<NodeRef>{{NodeKind::kEpisode, apples_}}));
  // The provider got the query text with its surrounding spaces.
  EXPECT_EQ(embedded_, std::vector<std::string>{"  zebra  "});
}

TEST_F(ManagersQueryProviderTest, QueryWithItsOwnVectorDoesNotAskTheProvider) {
  install_provider(Embedding{0.0f, 1.0f});  // would find nothing
  EXPECT_EQ(found(Embedding{1.0f, 0.0f}), (std::vector<NodeRef>{{NodeKind::kEpisode, apples_}}));
  EXPECT_TRUE(embedded_.empty());
}

TEST_F(ManagersQueryProviderTest, FailingProviderLeavesTheQueryToItsWords) {
  // Every embedding fails, so a query can only be answered from its words.
  install_provider(std::nullopt);
  EXPECT_TRUE(found().empty());
  EXPECT_EQ(found(std::nullopt, "pears"), (std::vector<NodeRef>{{NodeKind::kEpisode, apples_}}));
  // The provider was still asked for each query without a vector, even though each attempt failed.
  EXPECT_EQ(embedded_, (std::vector<std::string>{"  zebra  ", "pears"}));
}

// --- Knowledge::filter ------------------------------------------------------------------

class ManagersFilterTest : public ManagersTest {
 protected:
  // The ids in the order the filter returned them.
  std::vector<NodeId> filtered(const std::optional<KnowledgeFilter>& filter) {
    Result<std::vector<SemanticNode>> nodes = Knowledge(memory()).filter(filter);
    EXPECT_TRUE(nodes.has_value()) << error_message(nodes);
    std::vector<NodeId> ids;
    for (const SemanticNode& n : nodes.value_or(std::vector<SemanticNode>{})) ids.push_back(n.id);
    return ids;
  }
};

// Every criterion applies together, the category before the limit. The
// nodes of the table, by name: a fact, relationship, event or concept, its
// confidence, and its category ("pets", "home" or none).
struct FilterCase {
  // Becomes the generated test name after non-alphanumeric characters are replaced.
  const char* name;
  KnowledgeFilter filter;
  // Node contents in the order the filter must return them.
  std::vector<std::string> expected;
};

// Builds a filter from its four criteria, each of which may be absent.
KnowledgeFilter make_filter(std::optional<SemanticType> type, std::optional<float> min_confidence,
                            std::optional<std::string> category, std::optional<std::size_t> limit) {
  KnowledgeFilter filter;
  filter.node_type = type;
  filter.min_confidence = min_confidence;
  filter.category = std::move(category);
  filter.limit = limit;
  return filter;
}

// An absent type, which lets every type through.
constexpr std::optional<SemanticType> kAnyType;
constexpr std::optional<SemanticType> kFacts = SemanticType::kFact;

// For example "category before the limit": home holds only the event, so limit 1 gives "event 0.6"
// rather than the most confident node overall; "type and category" gives the two facts in pets,
// since "fact 0.6" has no category; a NaN minimum and the label "Pets" list nothing.
const FilterCase kFilterCases[] = {
    {"nothing", make_filter(kAnyType, {}, {}, {}), {"fact 0.9", "relation 0.9", "fact 0.6", "event 0.6", "fact 0.3",
                                                    "concept 0.3"}},
    {"type", make_filter(kFacts, {}, {}, {}), {"fact 0.9", "fact 0.6", "fact 0.3"}},
    {"type and confidence", make_filter(kFacts, 0.5f, {}, {}), {"fact 0.9", "fact 0.6"}},
    {"type and category", make_filter(kFacts, {}, "pets", {}), {"fact 0.9", "fact 0.3"}},
    {"everything", make_filter(kFacts, 0.5f, "pets", 5), {"fact 0.9"}},
    {"confidence is inclusive", make_filter(kAnyType, 0.6f, {}, {}), {"fact 0.9", "relation 0.9", "fact 0.6",
                                                                      "event 0.6"}},
    {"category before the limit", make_filter(kAnyType, {}, "home", 1), {"event 0.6"}},
    {"category and confidence", make_filter(kAnyType, 0.5f, "pets", {}), {"fact 0.9", "relation 0.9"}},
    {"limit across types", make_filter(kAnyType, {}, {}, 3), {"fact 0.9", "relation 0.9", "fact 0.6"}},
    {"limit 0", make_filter(kAnyType, {}, {}, 0), {}},
    {"NaN confidence", make_filter(kAnyType, kNaN, {}, {}), {}},
    {"label is exact", make_filter(kAnyType, {}, "Pets", {}), {}},
};

class FilterTableTest : public ManagersTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTableTest, SelectsWhatEveryCriterionAllows) {
  // The six nodes the table's cases can list, named by type and confidence.
  const NodeId fact_high = node("fact 0.9", SemanticType::kFact, 0.9f);
  const NodeId relation = node("relation 0.9", SemanticType::kRelationship, 0.9f);
  node("fact 0.6", SemanticType::kFact, 0.6f);
  const NodeId event = node("event 0.6", SemanticType::kEvent, 0.6f);
  const NodeId fact_low = node("fact 0.3", SemanticType::kFact, 0.3f);
  node("concept 0.3", SemanticType::kConcept, 0.3f);
  // Never listed: a replaced node and a type this build does not know.
  const NodeId replaced = node("replaced 1.0", SemanticType::kFact, 1.0f);
  // The replaced node points at fact_high as its successor.
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(fact_high) + " WHERE id = " +
       std::to_string(replaced));
  const NodeId unknown = node("unknown 1.0", SemanticType::kFact, 1.0f);
  // Changes the stored type text behind the store's back, to one no SemanticType value stands for.
  exec("UPDATE semantic_nodes SET node_type = 'opinion' WHERE id = " + std::to_string(unknown));
  // pets holds fact_high, relation and fact_low, plus the replaced and unknown nodes that are
  // never listed; home holds only the event; "fact 0.6" and "concept 0.3" belong to no category.
  const std::int64_t pets = category("pets", fact_high);
  for (const NodeId id : {fact_high, relation, fact_low, replaced, unknown}) assign(id, pets);
  assign(event, category("home", event));

  const Result<std::vector<SemanticNode>> nodes = Knowledge(memory()).filter(GetParam().filter);
  ASSERT_TRUE(nodes.has_value()) << error_message(nodes);
  std::vector<std::string> contents;
  for (const SemanticNode& n : *nodes) contents.push_back(n.content);
  EXPECT_EQ(contents, GetParam().expected);
}

// Test names must be identifiers, so each non-alphanumeric character becomes '_': "type and
// confidence" becomes "type_and_confidence".
INSTANTIATE_TEST_SUITE_P(Cases, FilterTableTest, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                           std::string name = info.param.name;
                           std::ranges::replace_if(name, [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// No filter and a filter whose every field is absent, which must behave the same.
const std::optional<KnowledgeFilter> kEveryFieldAbsent[] = {std::nullopt, KnowledgeFilter{}};

// Without a limit: the 100 most confident of each type, by confidence, equal
// confidences in the type order (fact, relationship, event, concept),
// whatever the ids.
TEST_F(ManagersFilterTest, NoFieldsListsAHundredPerTypeByConfidenceStably) {
  // The nodes are created so their ids do not follow the type order: the concept first, the fact
  // tie last.
  const NodeId concept_tie = node("concept", SemanticType::kConcept, 0.5f);
  const NodeId event_tie = node("event", SemanticType::kEvent, 0.5f);
  const NodeId relation_top = node("relation", SemanticType::kRelationship, 0.9f);
  const NodeId relation_tie = node("relation 2", SemanticType::kRelationship, 0.5f);
  // Adds 101 facts at confidence 0.1 in one statement, without strength rows, so facts exceed the
  // per-type cap of 100.
  exec("INSERT INTO semantic_nodes (content, node_type, confidence, created_at, last_corroborated) "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
       "SELECT 'fact ' || i, 'fact', 0.1, 1, 1 FROM n");
  const NodeId fact_tie = node("fact tie", SemanticType::kFact, 0.5f);

  // No filter at all, and a filter with every field absent.
  for (const std::optional<KnowledgeFilter>& filter : kEveryFieldAbsent) {
    const std::vector<NodeId> ids = filtered(filter);
    ASSERT_EQ(ids.size(), 104u);  // 100 of the 102 facts, 2 relationships, 1 event, 1 concept
    // relation 0.9 leads; the four at 0.5 follow in type order (fact, relationship, event,
    // concept) even though fact_tie has the highest id of them.
    EXPECT_EQ(std::vector<NodeId>(ids.begin(), ids.begin() + 5),
              (std::vector<NodeId>{relation_top, fact_tie, relation_tie, event_tie, concept_tie}));
  }
}

TEST_F(ManagersFilterTest, MinConfidenceKeepsNodesAtOrAboveIt) {
  node("low", SemanticType::kFact, 0.3f);
  // Exactly at the minimum, so it is kept.
  const NodeId at = node("at", SemanticType::kEvent, 0.7f);
  const NodeId above = node("above", SemanticType::kConcept, 0.8f);
  KnowledgeFilter filter;
  filter.min_confidence = 0.7f;
  // Results come most confident first: 0.8 before 0.7, whatever their types.
  EXPECT_EQ(filtered(filter), (std::vector<NodeId>{above, at}));
}

// A node without a category, or whose category cannot be read (a row
// without prototype), is dropped even when it carries the label.
TEST_F(ManagersFilterTest, CategoryLabelMustMatchExactly) {
  const NodeId cat = node("cat", SemanticType::kFact, 0.6f);
  const NodeId dog = node("dog", SemanticType::kConcept, 0.9f);
  const NodeId ant = node("ant", SemanticType::kFact, 0.8f);
  node("no category", SemanticType::kFact, 0.7f);
  const NodeId broken = node("in an unreadable category", SemanticType::kFact, 0.95f);
  const std::int64_t pets = category("pets", cat);
  assign(cat, pets);
  assign(dog, pets);
  // A category labelled "pet" is not matched by "pets": the label is compared whole, not as a
  // prefix.
  assign(ant, category("pet", ant));
  // A second category with the same label; two categories may share one.
  const std::int64_t unreadable = category("pets", broken);
  assign(broken, unreadable);
  // With its prototype nulled this category can no longer be read, so its member is dropped from
  // the result.
  exec("UPDATE categories SET prototype_node_id = NULL WHERE id = " + std::to_string(unreadable));

  KnowledgeFilter filter;
  filter.category = "pets";
  // Only the two members of the readable pets category, most confident first: dog 0.9, then cat
  // 0.6.
  EXPECT_EQ(filtered(filter), (std::vector<NodeId>{dog, cat}));
  filter.category = "Pets";
  EXPECT_TRUE(filtered(filter).empty());
}

// A limit keeps the most confident of all types together.
TEST_F(ManagersFilterTest, LimitKeepsTheMostConfident) {
  node("f1", SemanticType::kFact, 0.1f);
  node("f2", SemanticType::kFact, 0.2f);
  const NodeId f3 = node("f3", SemanticType::kFact, 0.3f);
  const NodeId c = node("c", SemanticType::kConcept, 0.25f);
  node("e", SemanticType::kEvent, 0.05f);
  KnowledgeFilter filter;
  filter.limit = 2;
  // f3 (0.3) and the concept (0.25) are the two most confident across both types.
  EXPECT_EQ(filtered(filter), (std::vector<NodeId>{f3, c}));
  filter.limit = 0;
  EXPECT_TRUE(filtered(filter).empty());
}

// A limit past the 32-bit range lists everything instead of wrapping round
// (2^32 would become 0, 2^32 + 1 would become 1).
TEST_F(ManagersFilterTest, HugeLimitSaturates) {
  const NodeId a = node("a", SemanticType::kFact, 0.9f);
  const NodeId b = node("b", SemanticType::kFact, 0.8f);
  const NodeId c = node("c", SemanticType::kEvent, 0.7f);
  // 2^32 and 2^32 + 1 would wrap to 0 and 1 if cut to 32 bits; the largest size_t is included as
  // well.
  for (const std::size_t limit :
       {std::size_t{1} << 32, (std::size_t{1} << 32) + 1, std::numeric_limits<std::size_t>::max()}) {
    KnowledgeFilter filter;
    filter.limit = limit;
    EXPECT_EQ(filtered(filter), (std::vector<NodeId>{a, b, c})) << limit;
    // The type filter narrows the result to the facts while the huge limit still lets everything
    // through.
    filter.node_type = SemanticType::kFact;
    EXPECT_EQ(filtered(filter), (std::vector<NodeId>{a, b})) << limit;
  }
}

// --- Knowledge::sources ---------------------------------------------------------------

// The cited turns in the order cited, each once, without those gone; then
// the turns only the causal links reach (as a merge leaves them), oldest
// first; links of other types do not count.
TEST_F(ManagersTest, SourcesAreTheCitedTurnsThenThoseTheCausalLinksReach) {
  const EpisodeId first = store(turn("first", "s1", 10));
  const EpisodeId second = store(turn("second", "s1", 20));
  const EpisodeId gone = store(turn("gone", "s1", 30));
  // Stored before `early`, so it has the lower id but the later timestamp (50 against 40); sources
  // order these by time, so early comes first.
  const EpisodeId late = store(turn("merged in, late", "s1", 50));
  const EpisodeId early = store(turn("merged in, early", "s1", 40));
  // Its timestamp of 5 is the oldest of all, yet it must not appear, since its only link is
  // topical.
  const EpisodeId topical = store(turn("only a topical link", "s1", 5));
  // Cites second twice, the soon-deleted gone, first, and 999, which was never stored.
  NewSemanticNode fresh{"knowledge", SemanticType::kFact, 0.8f, {second, gone, first, second, 999}, std::nullopt, ""};
  const NodeId id = store_semantic_node(db(), fresh).value();
  // Causal links to second and first as well, which must not list them a second time.
  for (const EpisodeId e : {second, first, late, early}) {
    link({NodeKind::kSemantic, id}, {NodeKind::kEpisode, e}, 0.7f, LinkType::kCausal);
  }
  link({NodeKind::kSemantic, id}, {NodeKind::kEpisode, topical}, 0.9f);
  ASSERT_TRUE(delete_episodes(db(), std::vector<EpisodeId>{gone}).has_value());

  const Result<std::vector<Episode>> sources = Knowledge(memory()).sources(id);
  ASSERT_TRUE(sources.has_value()) << error_message(sources);
  std::vector<EpisodeId> ids;
  for (const Episode& e : *sources) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<EpisodeId>{second, first, early, late}));
  EXPECT_EQ((*sources)[0].content, "second");
  // A node id with nothing stored gives an empty list, not an error.
  EXPECT_TRUE(Knowledge(memory()).sources(id + 1).value().empty());
}

// --- Graph ---------------------------------------------------------------------------------

class ManagersGraphTest : public ManagersTest {
 protected:
  // Spreads activation from `node` for up to `depth` hops and returns each reached node with its
  // activation.
  std::vector<Neighbor> neighbors(NodeRef node, std::uint32_t depth) {
    Result<std::vector<Neighbor>> found = Graph(memory()).neighbors(node, depth);
    EXPECT_TRUE(found.has_value()) << error_message(found);
    return found.value_or(std::vector<Neighbor>{});
  }

  // Just the nodes of each neighbor, in the order found.
  static std::vector<NodeRef> nodes_of(const std::vector<Neighbor>& neighbors) {
    std::vector<NodeRef> nodes;
    for (const Neighbor& n : neighbors) nodes.push_back(n.first);
    return nodes;
  }

  // Episode 1 as the seed; none of the graph tests stores a node, they only create links.
  static constexpr NodeRef kSeed{NodeKind::kEpisode, 1};
};

TEST_F(ManagersGraphTest, DepthZeroOrNoOutgoingLinksGiveNothing) {
  const NodeRef target{NodeKind::kSemantic, 2};
  link(kSeed, target, 0.9f);
  // Depth 0 spreads nothing, even with an outgoing link.
  EXPECT_TRUE(neighbors(kSeed, 0).empty());
  EXPECT_TRUE(neighbors(target, 3).empty());  // only an incoming link
  // A node with no links at all gives an empty list rather than an error.
  EXPECT_TRUE(neighbors({NodeKind::kCategory, 77}, 3).empty());
}

// Most activated first; equal activations in node order, kind (episode,
// semantic, preference, category) then id, whatever order the links were
// made in. A link too weak to pass the threshold reaches nothing.
TEST_F(ManagersGraphTest, NeighborsByActivationThenNodeOrder) {
  // Eight targets at the same weight, made in an order that differs from the expected one.
  const std::vector<NodeRef> tied = {{NodeKind::kSemantic, 9},   {NodeKind::kEpisode, 12}, {NodeKind::kCategory, 2},
                                     {NodeKind::kPreference, 7}, {NodeKind::kEpisode, 4},  {NodeKind::kSemantic, 3},
                                     {NodeKind::kPreference, 1}, {NodeKind::kEpisode, 8}};
  for (const NodeRef& target : tied) link(kSeed, target, 0.5f);
  link(kSeed, {NodeKind::kSemantic, 100}, 0.9f);
  // Weaker than every other link; unlike the 0.5 links, this one's target is left out.
  link(kSeed, {NodeKind::kEpisode, 50}, 0.05f);

  const std::vector<Neighbor> found = neighbors(kSeed, 1);
  EXPECT_EQ(nodes_of(found),
            (std::vector<NodeRef>{{NodeKind::kSemantic, 100},
                                  {NodeKind::kEpisode, 4},
                                  {NodeKind::kEpisode, 8},
                                  {NodeKind::kEpisode, 12},
                                  {NodeKind::kSemantic, 3},
                                  {NodeKind::kSemantic, 9},
                                  {NodeKind::kPreference, 1},
                                  {NodeKind::kPreference, 7},
                                  {NodeKind::kCategory, 2}}));
  ASSERT_EQ(found.size(), 9u);
  // One hop turns a link's weight into weight × 0.6 of activation: 0.9 gives 0.54 and 0.5 gives
  // 0.3.
  EXPECT_FLOAT_EQ(found[0].second, 0.9f * 0.6f);
  // Every tied neighbor has exactly the same activation as the first of them.
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_EQ(found[i].second, found[1].second);
  EXPECT_FLOAT_EQ(found[1].second, 0.5f * 0.6f);
}

// Activation that flows back to the seed does not list the seed.
TEST_F(ManagersGraphTest, SeedIsLeftOutEvenWhenReachedAgain) {
  const NodeRef second{NodeKind::kEpisode, 2};
  const NodeRef third{NodeKind::kSemantic, 3};
  link(kSeed, second, 0.5f);
  link(second, kSeed, 0.9f);
  link(second, third, 0.5f);
  // second is reached at depth 1 and third through second at depth 2; the 0.9 link back to the
  // seed adds no entry for it.
  EXPECT_EQ(nodes_of(neighbors(kSeed, 2)), (std::vector<NodeRef>{second, third}));
}

TEST_F(ManagersGraphTest, StrongestLinkIsAbsentInAnEmptyGraph) {
  // With no links the result succeeds but holds nothing.
  Result<std::optional<StrongestLink>> none = Graph(memory()).strongest_link();
  ASSERT_TRUE(none.has_value()) << error_message(none);
  EXPECT_FALSE(none->has_value());

  link(kSeed, {NodeKind::kSemantic, 2}, 0.4f);
  link({NodeKind::kSemantic, 2}, {NodeKind::kCategory, 3}, 0.7f);
  Result<std::optional<StrongestLink>> strongest = Graph(memory()).strongest_link();
  ASSERT_TRUE(strongest.has_value() && strongest->has_value());
  // The link of forward weight 0.7 beats the one of 0.4, whatever order they were made in.
  EXPECT_EQ((*strongest)->source, (NodeRef{NodeKind::kSemantic, 2}));
  EXPECT_EQ((*strongest)->target, (NodeRef{NodeKind::kCategory, 3}));
  EXPECT_EQ((*strongest)->forward_weight, 0.7f);
}

// --- Admin::status ---------------------------------------------------------------------------

TEST_F(ManagersTest, StatusCountsEachStore) {
  Result<MemoryStatus> fresh = Admin(memory()).status();
  ASSERT_TRUE(fresh.has_value()) << error_message(fresh);
  // A fresh memory reports zero in every count.
  EXPECT_EQ(counts(*fresh), (std::array<std::uint64_t, 7>{0, 0, 0, 0, 0, 0, 0}));

  const EpisodeId first = store(turn("first"));
  NewEpisode second = turn("second");
  second.context.preceding_episode = first;  // one link
  second.embedding = Embedding{1.0f};        // one embedding
  store(second);
  store(turn("third"));
  const NodeId fact = node("fact", SemanticType::kFact, 0.5f, Embedding{0.5f});  // a second embedding
  node("concept", SemanticType::kConcept);
  ASSERT_TRUE(store_preference(db(), "tea", "green", 0.5f).has_value());
  ASSERT_TRUE(store_impression(db(), NewImpression{"tea", "liked it", 0.5f}).has_value());
  ASSERT_TRUE(store_impression(db(), NewImpression{"tea", "again", 0.5f}).has_value());
  // The category adds one to the category count and two member_of links, which with the temporal
  // link make three links.
  assign(fact, category("drinks", fact));  // two member_of links

  Result<MemoryStatus> status = Admin(memory()).status();
  ASSERT_TRUE(status.has_value()) << error_message(status);
  // Three episodes, two nodes, one preference, two impressions, three links, two vectors (the
  // second episode's and the fact's) and one category.
  EXPECT_EQ(counts(*status), (std::array<std::uint64_t, 7>{3, 2, 1, 2, 3, 2, 1}));
}

// --- Admin::purge by session and by age --------------------------------------------------------

// The memory every purge case starts from:
//   e1 session a, t 100, vector     e2 session a, t 200, vector, after e1
//   e3 session b, t 300, after e2   e4 session b, t 50
//   semantic node n, linked with e1 both ways, with a vector.
struct PurgeCase {
  // The generated test name and what PrintTo shows.
  const char* name;
  // A ByEpisode filter here holds an episode number from 1 to 4, which the test turns into that
  // episode's id.
  PurgeFilter filter;
  // Which episode numbers the purge must remove; the rest must stay.
  std::vector<int> purged;  // episode numbers 1..4
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.name; }

class EpisodePurgeTest : public ManagersTest, public testing::WithParamInterface<PurgeCase> {
 protected:
  // Builds the memory of the table above; e2 and e3 each get a temporal link from the episode
  // before them, and the two links between n and e1 go with e1.
  void SetUp() override {
    ManagersTest::SetUp();
    NewEpisode e1 = turn("one", "a", 100);
    e1.embedding = Embedding{1.0f};
    episodes_[0] = store(e1);
    NewEpisode e2 = turn("two", "a", 200);
    e2.embedding = Embedding{2.0f};
    e2.context.preceding_episode = episodes_[0];
    episodes_[1] = store(e2);
    NewEpisode e3 = turn("three", "b", 300);
    e3.context.preceding_episode = episodes_[1];
    episodes_[2] = store(e3);
    episodes_[3] = store(turn("four", "b", 50));
    n_ = node("knowledge", SemanticType::kFact, 0.5f, Embedding{1.0f});
    link({NodeKind::kSemantic, n_}, {NodeKind::kEpisode, episodes_[0]}, 0.4f);
    link({NodeKind::kEpisode, episodes_[0]}, {NodeKind::kSemantic, n_}, 0.4f);
  }

  // The ids of e1 to e4; a number's id is at index number − 1.
  std::array<EpisodeId, 4> episodes_{};
  NodeId n_ = 0;
};

TEST_P(EpisodePurgeTest, DeletesTheEpisodesWithAllThatHangsOnThem) {
  const Census before = census();
  // A ByEpisode case names its episode by number (1..4), made an id here.
  PurgeFilter filter = GetParam().filter;
  // Ids outside 1..4, such as 1000, are left as they are and so stay unknown.
  if (auto* one = std::get_if<PurgeFilter::ByEpisode>(&filter.selector);
      one != nullptr && one->episode_id >= 1 && one->episode_id <= 4) {
    one->episode_id = episodes_[one->episode_id - 1];
  }
  Result<PurgeReport> report = Admin(memory()).purge(filter);
  ASSERT_TRUE(report.has_value()) << error_message(report);
  const Census after = census();
  // The report must agree with what the census shows went; an episode purge deletes no semantic
  // node, so that count is zero.
  EXPECT_EQ(counts(*report),
            (std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(before.episodes - after.episodes), 0,
                                          static_cast<std::uint32_t>(before.links - after.links),
                                          static_cast<std::uint32_t>(before.embeddings - after.embeddings)}));
  EXPECT_EQ(report->episodes_deleted, GetParam().purged.size());

  std::vector<std::string> expected_tombstones;
  for (int number = 1; number <= 4; ++number) {
    const EpisodeId id = episodes_[number - 1];
    const std::vector<int>& purged_numbers = GetParam().purged;
    const bool purged = std::find(purged_numbers.begin(), purged_numbers.end(), number) != purged_numbers.end();
    EXPECT_EQ(get_episode(db(), id).has_value(), !purged) << "e" << number;
    if (purged) {
      // No row anywhere else still names the purged episode.
      EXPECT_EQ(rows_naming("episode", id), 0) << "e" << number;
      expected_tombstones.push_back("episode " + std::to_string(id) + " purge");
    } else {
      // A kept episode still has its single strength row.
      EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'episode' AND node_id = " +
                       std::to_string(id)),
                1)
          << "e" << number;
    }
  }
  // One tombstone per purged episode, in the order the purge found them.
  std::vector<std::string> written = tombstones();
  // Sorted so the comparison does not depend on the order the purge found the episodes; the
  // expected list is built in id order, which the sort also gives for these ids.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected_tombstones);
  // The node linked to e1 survives, even when e1 and the links between them go.
  EXPECT_EQ(after.nodes, 1);
  // Exactly one strength row goes with each purged episode.
  EXPECT_EQ(after.strengths, before.strengths - static_cast<std::int64_t>(GetParam().purged.size()));
  EXPECT_TRUE(get_semantic_node(db(), n_).has_value());
  EXPECT_FALSE(db().in_transaction());
}

// SessionA, for example, removes e1 and e2 with both their vectors and four links: e1 to e2, e2 to
// e3 and the two between n and e1; e3 stays in session b.
INSTANTIATE_TEST_SUITE_P(
    Managers, EpisodePurgeTest,
    testing::Values(PurgeCase{"SessionA", {PurgeFilter::BySession{"a"}}, {1, 2}},
                    PurgeCase{"SessionB", {PurgeFilter::BySession{"b"}}, {3, 4}},
                    PurgeCase{"UnknownSession", {PurgeFilter::BySession{"c"}}, {}},
                    PurgeCase{"EpisodeOne", {PurgeFilter::ByEpisode{1}}, {1}},
                    PurgeCase{"EpisodeThree", {PurgeFilter::ByEpisode{3}}, {3}},
                    // No such episode: nothing deleted, and no tombstone.
                    PurgeCase{"UnknownEpisode", {PurgeFilter::ByEpisode{1000}}, {}},
                    // Strictly older: e1 at 100 and e4 at 50 go, e2 at exactly 200 stays.
                    PurgeCase{"OlderThan200", {PurgeFilter::OlderThan{200}}, {1, 4}},
                    PurgeCase{"OlderThan50", {PurgeFilter::OlderThan{50}}, {}},
                    PurgeCase{"OlderThanEverything", {PurgeFilter::OlderThan{1000}}, {1, 2, 3, 4}}),
    [](const testing::TestParamInfo<PurgeCase>& info) { return std::string(info.param.name); });

// The counts of the table above, written out once for the case that names
// every kind of row.
TEST_F(ManagersTest, PurgeOfASessionReportsEachKindOfRow) {
  NewEpisode e1 = turn("one", "a");
  e1.embedding = Embedding{1.0f};
  const EpisodeId one = store(e1);
  NewEpisode e2 = turn("two", "a");
  e2.embedding = Embedding{1.0f};
  // The purge removes this link and the one from two to three: two links, two episodes and two
  // vectors.
  e2.context.preceding_episode = one;  // a link between two purged episodes counts once
  const EpisodeId two = store(e2);
  NewEpisode e3 = turn("three", "b");
  e3.context.preceding_episode = two;
  store(e3);
  Result<PurgeReport> report = Admin(memory()).purge({PurgeFilter::BySession{"a"}});
  ASSERT_TRUE(report.has_value()) << error_message(report);
  EXPECT_EQ(counts(*report), (std::array<std::uint32_t, 4>{2, 0, 2, 2}));
}

// --- Admin::purge below a strength ----------------------------------------------------------------

TEST_F(ManagersTest, PurgeBelowStrengthTakesOnlyWeakerNodes) {
  NewEpisode weak_turn = turn("weak");
  weak_turn.embedding = Embedding{1.0f};
  // Weak, with a vector, so its purge also deletes an embeddings row.
  const EpisodeId weak = store(weak_turn);
  // Set to exactly 0.25 below, the threshold itself, so it must stay: only strengths strictly
  // below are purged.
  const EpisodeId edge = store(turn("edge"));
  NewEpisode strong_turn = turn("strong");
  strong_turn.context.preceding_episode = weak;
  const EpisodeId strong = store(strong_turn);
  const EpisodeId unranked = store(turn("unranked"));
  // An episode without a strength row, which a strength purge must keep.
  exec("DELETE FROM node_strengths WHERE node_type = 'episode' AND node_id = " + std::to_string(unranked));
  set_retrieval_strength("episode", weak, 0.1f);
  set_retrieval_strength("episode", edge, 0.25f);

  const NodeId weak_node = node("weak node", SemanticType::kFact, 0.5f, Embedding{1.0f});
  const NodeId edge_node = node("edge node");
  // Stored without init_strength, so this node has no strength row and is kept like the unranked
  // episode.
  const Result<NodeId> unranked_node =
      store_semantic_node(db(), NewSemanticNode{"no strength row", SemanticType::kFact, 0.5f, {}, {}, {}});
  ASSERT_TRUE(unranked_node.has_value());
  set_retrieval_strength("semantic", weak_node, 0.1f);
  set_retrieval_strength("semantic", edge_node, 0.25f);
  link({NodeKind::kSemantic, weak_node}, {NodeKind::kEpisode, weak}, 0.4f);
  // edge_node stays but loses its link to weak_node when weak_node goes.
  link({NodeKind::kSemantic, edge_node}, {NodeKind::kSemantic, weak_node}, 0.4f);

  // Kinds that a strength purge never takes, even with a weak strength row,
  // and a row that names no node at all.
  const Result<std::int64_t> preference = store_preference(db(), "tea", "green", 0.5f);
  ASSERT_TRUE(preference.has_value());
  ASSERT_TRUE(store_impression(db(), NewImpression{"tea", "liked it", 0.5f}).has_value());
  const std::int64_t drinks = category("drinks", edge_node);
  // Zero-strength rows for a preference, a category and two ids that name no node; all four must
  // still be there after the purge.
  exec("INSERT INTO node_strengths (node_type, node_id, retrieval_strength, last_accessed) VALUES "
       "('preference', " + std::to_string(*preference) + ", 0.0, 1), ('category', " + std::to_string(drinks) +
       ", 0.0, 1), ('semantic', 999, 0.0, 1), ('episode', 999, 0.0, 1)");

  const Census before = census();
  Result<PurgeReport> report = Admin(memory()).purge({PurgeFilter::BelowStrength{0.25f}});
  ASSERT_TRUE(report.has_value()) << error_message(report);
  const Census after = census();
  // weak's two links (from strong, from weak_node; shared one counted once),
  // weak_node's link from edge_node; one vector each.
  EXPECT_EQ(counts(*report), (std::array<std::uint32_t, 4>{1, 1, 3, 2}));
  // The census agrees with the report's three links and two vectors.
  EXPECT_EQ(before.links - after.links, 3);
  EXPECT_EQ(before.embeddings - after.embeddings, 2);
  // Only the strength rows of weak and weak_node go.
  EXPECT_EQ(before.strengths - after.strengths, 2);

  EXPECT_EQ(rows_naming("episode", weak), 0);
  EXPECT_EQ(rows_naming("semantic", weak_node), 0);
  EXPECT_FALSE(get_episode(db(), weak).has_value());
  EXPECT_FALSE(get_semantic_node(db(), weak_node).has_value());
  for (const EpisodeId kept : {edge, strong, unranked}) EXPECT_TRUE(get_episode(db(), kept).has_value()) << kept;
  for (const NodeId kept : {edge_node, *unranked_node}) EXPECT_TRUE(get_semantic_node(db(), kept).has_value()) << kept;
  EXPECT_EQ(after.preferences, 1);
  EXPECT_EQ(after.impressions, 1);
  EXPECT_EQ(after.categories, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_id = 999 OR node_type IN ('preference', "
                   "'category')"),
            4);
  // Each purged node leaves one tombstone; the episode's reason is "purge" while the semantic
  // node's is "dedup/transform".
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode " + std::to_string(weak) + " purge",
                                                    "semantic " + std::to_string(weak_node) + " dedup/transform"}));
}

// Categories of the purged nodes:
//   drinks: prototype p (goes), members p, m1 and m2 (3 corroborations
//     each), m3 (5, goes): m1 takes over, two members left;
//   food: prototype q (stays), members q and r (goes): one member left;
//   gone: prototype g, members g and h, all go: dissolved, and its
//     subcategory sub (prototype and member s) becomes a root.
TEST_F(ManagersTest, PurgeBelowStrengthHandsOverPrototypesAndDissolvesEmptiedCategories) {
  const NodeId p = node("p"), m1 = node("m1"), m2 = node("m2"), m3 = node("m3");
  const NodeId q = node("q"), r = node("r");
  const NodeId g = node("g"), h = node("h"), s = node("s");
  // p is drinks' prototype and leaves; m1 and m2 each have 3 corroborations, and m3, with 5,
  // leaves too, so its higher count does not make it the new prototype.
  const std::int64_t drinks = category("drinks", p);
  for (const NodeId member : {p, m1, m2, m3}) assign(member, drinks);
  const std::int64_t food = category("food", q);
  for (const NodeId member : {q, r}) assign(member, food);
  const std::int64_t gone = category("gone", g);
  for (const NodeId member : {g, h}) assign(member, gone);
  // sub is a subcategory of gone, so dissolving gone leaves sub without a parent.
  const std::int64_t sub = category("sub", s, gone);
  assign(s, sub);
  exec("UPDATE semantic_nodes SET corroboration_count = 3 WHERE id IN (" + std::to_string(m1) + ", " +
       std::to_string(m2) + "); UPDATE semantic_nodes SET corroboration_count = 5 WHERE id = " + std::to_string(m3));
  // The other nodes keep the strength init_strength gave them, which the test expects to be at or
  // above the 0.5 threshold.
  for (const NodeId leaving : {p, m3, r, g, h}) set_retrieval_strength("semantic", leaving, 0.1f);

  const Census before = census();
  Result<PurgeReport> report = Admin(memory()).purge({PurgeFilter::BelowStrength{0.5f}});
  ASSERT_TRUE(report.has_value()) << error_message(report);
  const Census after = census();
  // Each purged member had its two member_of links; those of g and h went
  // with the dissolution of gone.
  EXPECT_EQ(counts(*report), (std::array<std::uint32_t, 4>{0, 5, 10, 0}));
  EXPECT_EQ(before.links - after.links, 10);
  EXPECT_EQ(before.nodes - after.nodes, 5);

  Result<Category> drinks_now = get_category(db(), drinks);
  ASSERT_TRUE(drinks_now.has_value()) << error_message(drinks_now);
  EXPECT_EQ(drinks_now->prototype_node, m1);
  // Of drinks' four members p and m3 went, leaving m1 and m2.
  EXPECT_EQ(drinks_now->member_count, 2u);
  Result<Category> food_now = get_category(db(), food);
  ASSERT_TRUE(food_now.has_value()) << error_message(food_now);
  EXPECT_EQ(food_now->prototype_node, q);
  EXPECT_EQ(food_now->member_count, 1u);
  // The dissolved category can no longer be read.
  EXPECT_EQ(error_message(get_category(db(), gone)), "not found: category " + std::to_string(gone));
  Result<Category> sub_now = get_category(db(), sub);
  ASSERT_TRUE(sub_now.has_value()) << error_message(sub_now);
  EXPECT_FALSE(sub_now->parent_id.has_value());
  EXPECT_EQ(sub_now->member_count, 1u);
  EXPECT_EQ(rows_naming("category", gone), 0);
  for (const NodeId leaving : {p, m3, r, g, h}) EXPECT_EQ(rows_naming("semantic", leaving), 0) << leaving;
  // One tombstone per purged node.
  EXPECT_EQ(after.tombstones, 5);
}

// --- Admin::purge of everything -----------------------------------------------------------------

TEST_F(ManagersTest, PurgeAllEmptiesEveryTableButTombstonesAndReportsWhatWent) {
  NewEpisode first = turn("kept for a while");
  first.embedding = Embedding{1.0f};
  const EpisodeId one = store(first);
  NewEpisode second = turn("doomed anyway");
  second.context.preceding_episode = one;
  store(second);
  store(turn("old", "old session"));
  // Leaves one tombstone, for the third episode, which the purge of everything must keep.
  ASSERT_TRUE(Admin(memory()).purge({PurgeFilter::BySession{"old session"}}).has_value());
  const NodeId a = node("a", SemanticType::kFact, 0.5f, Embedding{1.0f});
  const NodeId b = node("b");
  const std::int64_t parent = category("parent", a);
  assign(a, parent);
  // child is a subcategory of parent, with b as its prototype and member.
  assign(b, category("child", b, parent));
  ASSERT_TRUE(store_preference(db(), "tea", "green", 0.5f).has_value());
  ASSERT_TRUE(store_impression(db(), NewImpression{"tea", "liked it", 0.5f}).has_value());
  // A vector whose node does not exist; the purge of everything deletes it too and counts it.
  ASSERT_TRUE(store_embedding(db(), "semantic", 404, Embedding{1.0f}, "").has_value());  // names nothing

  const Census before = census();
  ASSERT_EQ(before.tombstones, 1);
  Result<PurgeReport> report = Admin(memory()).purge({PurgeFilter::All{}});
  ASSERT_TRUE(report.has_value()) << error_message(report);
  // Two episodes, two nodes, five links (the temporal one and two member_of links for each of the
  // two assignments) and three vectors: the first episode's, a's and the orphan one.
  EXPECT_EQ(counts(*report), (std::array<std::uint32_t, 4>{2, 2, 5, 3}));
  EXPECT_EQ(counts(*report), (std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(before.episodes),
                                                           static_cast<std::uint32_t>(before.nodes),
                                                           static_cast<std::uint32_t>(before.links),
                                                           static_cast<std::uint32_t>(before.embeddings)}));
  // Every count is zero but the tombstones, which stay at 1, and no category or node remains.
  EXPECT_EQ(snapshot(), "0,0,0,0,0,0,0,1,0||");
  EXPECT_EQ(census().categories, 0);
  // The purge of everything writes no tombstone of its own and keeps the earlier one.
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode 3 purge"}));
}

// --- Admin::purge failing ---------------------------------------------------------------------------

struct FailingPurge {
  const char* name;
  PurgeFilter filter;
  // Created after the setup's snapshot, so only the purge meets it.
  const char* trigger;  // makes the purge fail late, after it has deleted rows
};

void PrintTo(const FailingPurge& c, std::ostream* os) { *os << c.name; }

// Aborts on the first tombstone written, which the purges with this trigger write after they have
// deleted rows.
constexpr const char* kRefuseTombstones =
    "CREATE TRIGGER refuse AFTER INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'purge refused'); END";

class PurgeRollbackTest : public ManagersTest, public testing::WithParamInterface<FailingPurge> {};

TEST_P(PurgeRollbackTest, LeavesEverythingAsItWas) {
  // This episode is in session a, older than 100 and, once its strength is lowered, below 0.5, so
  // every filter of the table takes it.
  NewEpisode first = turn("doomed", "a", 10);
  first.embedding = Embedding{1.0f};
  const EpisodeId one = store(first);
  // Follows the doomed episode, so the temporal link between them is deleted along with it and
  // must come back.
  NewEpisode second = turn("kept", "b", 20);
  second.context.preceding_episode = one;
  store(second);
  set_retrieval_strength("episode", one, 0.1f);
  const NodeId p = node("p", SemanticType::kFact, 0.5f, Embedding{1.0f});
  const NodeId m = node("m");
  const std::int64_t gone = category("gone", p);
  assign(p, gone);
  assign(m, gone);
  // m moves on to sub, whose prototype it is: a purge below strength
  // dissolves both categories.
  const std::int64_t sub = category("sub", m, gone);
  assign(m, sub);
  for (const NodeId leaving : {p, m}) set_retrieval_strength("semantic", leaving, 0.1f);
  const std::string before = snapshot();
  exec(GetParam().trigger);

  // The error text comes from the trigger, and the snapshot shows every deleted row and every
  // category change was undone.
  EXPECT_EQ(error_message(Admin(memory()).purge(GetParam().filter)), "database error in : purge refused");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(snapshot(), before);
}

// BySession and OlderThan fail at the episode's tombstone; All, which writes no tombstone, fails
// instead when it starts deleting semantic nodes.
INSTANTIATE_TEST_SUITE_P(
    Managers, PurgeRollbackTest,
    testing::Values(
        FailingPurge{"BySession", {PurgeFilter::BySession{"a"}},
                     kRefuseTombstones},
        FailingPurge{"OlderThan", {PurgeFilter::OlderThan{100}},
                     kRefuseTombstones},
        // Fails at the semantic nodes' tombstones, after the episodes went and
        // the categories were dissolved.
        FailingPurge{"BelowStrength", {PurgeFilter::BelowStrength{0.5f}},
                     "CREATE TRIGGER refuse AFTER INSERT ON tombstones WHEN new.node_type = 'semantic' "
                     "BEGIN SELECT RAISE(ABORT, 'purge refused'); END"},
        FailingPurge{"All", {PurgeFilter::All{}},
                     "CREATE TRIGGER refuse BEFORE DELETE ON semantic_nodes BEGIN SELECT RAISE(ABORT, 'purge "
                     "refused'); END"}),
    [](const testing::TestParamInfo<FailingPurge>& info) { return std::string(info.param.name); });

// --- Admin::node_content and truncate_label ------------------------------------------------------

struct Label {
  // The generated test name and what PrintTo shows.
  const char* name;
  std::string text;
  // What truncate_label must return for `text`.
  std::string shown;
};

void PrintTo(const Label& c, std::ostream* os) { *os << c.name; }

// truncate_label is a free function, so these cases need no store and use a plain parameterized
// test.
class TruncateLabelTest : public testing::TestWithParam<Label> {};

TEST_P(TruncateLabelTest, CutsAfterThirtyCharacters) { EXPECT_EQ(truncate_label(GetParam().text), GetParam().shown); }

// `piece` repeated `times` times; 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Thirty characters stay whole and a longer text keeps its first 30 and gains "..."; characters
// are counted, not bytes, so 11 repeats of a one-, two- and three-byte character (33 characters)
// keep 10 repeats; each byte not part of a valid sequence counts as one, so 31 two-byte truncated
// pairs keep 15 pairs.
INSTANTIATE_TEST_SUITE_P(
    Managers, TruncateLabelTest,
    testing::Values(Label{"Empty", "", ""}, Label{"Thirty", repeat("a", 30), repeat("a", 30)},
                    Label{"ThirtyOne", repeat("a", 31), repeat("a", 30) + "..."},
                    Label{"Forty", "0123456789abcdefghijklmnopqrstuvwxyzABCD",
                          "0123456789abcdefghijklmnopqrst..."},
                    // Characters, not bytes: 30 two-byte characters are 60 bytes and stay whole.
                    Label{"ThirtyTwoByte", repeat("\u00e9", 30), repeat("\u00e9", 30)},
                    Label{"ThirtyOneTwoByte", repeat("\u00e9", 31), repeat("\u00e9", 30) + "..."},
                    Label{"ThirtyOneThreeByte", repeat("\u65e5", 31), repeat("\u65e5", 30) + "..."},
                    Label{"ThirtyOneFourByte", repeat("\U0001F600", 31), repeat("\U0001F600", 30) + "..."},
                    Label{"MixedWidths", repeat("a\u00e9\u65e5", 11), repeat("a\u00e9\u65e5", 10) + "..."},
                    // Bytes that are not UTF-8 count one character each.
                    Label{"InvalidLeadBytes", repeat("\xff", 31), repeat("\xff", 30) + "..."},
                    Label{"StrayContinuationBytes", repeat("\x80", 40), repeat("\x80", 30) + "..."},
                    Label{"TruncatedSequences", repeat("\xe6\x97", 31), repeat("\xe6\x97", 15) + "..."},
                    Label{"OverlongForms", repeat("\xc0\xaf", 16), repeat("\xc0\xaf", 15) + "..."}),
    [](const testing::TestParamInfo<Label>& info) { return std::string(info.param.name); });

TEST_F(ManagersTest, NodeContentShortensWhatItFinds) {
  // 40 characters, shortened to 30 and "...".
  const EpisodeId episode = store(turn("0123456789abcdefghijklmnopqrstuvwxyzABCD"));
  // 31 three-byte characters, shortened by characters: 30 of them and "...".
  const NodeId fact = node(repeat("\u65e5", 31));
  const std::int64_t label = category("short label", fact);
  Admin admin(memory());
  // Reports a failed lookup as a test failure and shows it as "(failed)", so it cannot be mistaken
  // for an absent node.
  const auto shown = [&](NodeKind kind, std::int64_t id) {
    Result<std::optional<std::string>> text = admin.node_content(kind, id);
    EXPECT_TRUE(text.has_value()) << error_message(text);
    return text.value_or(std::optional<std::string>("(failed)"));
  };
  EXPECT_EQ(shown(NodeKind::kEpisode, episode), "0123456789abcdefghijklmnopqrst...");
  EXPECT_EQ(shown(NodeKind::kSemantic, fact), repeat("\u65e5", 30) + "...");
  // A category shows its label, which here is short enough to stay whole.
  EXPECT_EQ(shown(NodeKind::kCategory, label), "short label");
  // An episode, node or category id with nothing stored gives an absent text, not an error.
  EXPECT_EQ(shown(NodeKind::kEpisode, 404), std::nullopt);
  EXPECT_EQ(shown(NodeKind::kSemantic, 404), std::nullopt);
  EXPECT_EQ(shown(NodeKind::kCategory, 404), std::nullopt);
  // A preference is shown as "preference#" and its id, whatever the id, even a negative one.
  EXPECT_EQ(shown(NodeKind::kPreference, 12), "preference#12");
  EXPECT_EQ(shown(NodeKind::kPreference, -3), "preference#-3");
}

// A row that exists but cannot be read is a failure, not an absent node.
TEST_F(ManagersTest, NodeContentReturnsOtherFailures) {
  const NodeId fact = node("fact");
  const std::int64_t broken = category("broken", fact);
  // With its prototype nulled the category row still exists but can no longer be read.
  exec("UPDATE categories SET prototype_node_id = NULL WHERE id = " + std::to_string(broken));
  // The read error is passed on as it is, rather than turned into an absent text.
  EXPECT_EQ(error_message(Admin(memory()).node_content(NodeKind::kCategory, broken)),
            "database error in : Invalid column type Null at index: 2, name: prototype_node_id");
}

}  // namespace
}  // namespace tarnu
