/*
 * Tests the episodic store: storing and reading episodes, reading rows written outside the store
 * with fallbacks, the session and unconsolidated lists, and deleting episodes together with what
 * was derived from them. The fixture adds episodes through store_episode and writes link,
 * embedding and strength rows as raw SQL, so each test can set up a table state before calling the
 * store. Each test builds its rows first, then calls the store function under test, then checks
 * the result and the tables through scalar counts, so later reads always see the earlier writes.
 */
#include "engine/src/store/episodic.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "engine/src/columns.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// Its helpers report failures with EXPECT rather than ASSERT so they can still return a value: a
// failed call yields -1 or an empty list, which then fails the test's own comparisons.
class EpisodicTest : public StoreTest {
 protected:
  // Defaults give session "s", timestamp 100, the user role and an empty context, so most tests
  // only name what they care about.
  EpisodeId add(std::string content, std::string session = "s", std::int64_t timestamp = 100,
                Role role = Role::kUser, EpisodeContext context = {}) {
    // The last member is left as std::nullopt in every episode these tests add.
    NewEpisode episode{std::move(content), role, std::move(session), timestamp, std::move(context), std::nullopt};
    Result<EpisodeId> id = store_episode(db(), episode);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(-1);
  }

  // A link row between (kind, id) pairs, as the graph would write it.
  void link(std::string_view source_kind, std::int64_t source_id, std::string_view target_kind,
            std::int64_t target_id, std::string_view type = "topical") {
    // Kinds and type are spliced between quotes and ids as decimal text; created_at and
    // last_activated are always 1. For example, link("episode", 1, "semantic", 2) inserts
    // ('episode', 1, 'semantic', 2, 'topical', 1, 1).
    exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, "
         "last_activated) VALUES ('" +
         std::string(source_kind) + "', " + std::to_string(source_id) + ", '" + std::string(target_kind) + "', " +
         std::to_string(target_id) + ", '" + std::string(type) + "', 1, 1)");
  }

  // An embedding and a strength row for (kind, id).
  void derive(std::string_view kind, std::int64_t id) {
    // For derive("episode", 5) this is "'episode', 5", shared by both inserts so the two rows name
    // the same node.
    const std::string node = "'" + std::string(kind) + "', " + std::to_string(id);
    // The blob is four bytes long, so the embedding has exactly one element.
    exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES (" + node + ", x'0000803f', 1)");
    exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES (" + node + ", 1)");
  }

  // Ids keep the order the list came back in, so comparing them checks order as well as
  // membership.
  std::vector<EpisodeId> ids_of(const Result<std::vector<Episode>>& episodes) {
    EXPECT_TRUE(episodes.has_value()) << episodes.error().message();
    std::vector<EpisodeId> ids;
    for (const Episode& e : episodes.value_or(std::vector<Episode>{})) ids.push_back(e.id);
    return ids;
  }

  // How many rows of embeddings, links and node_strengths name episode `id`.
  std::int64_t derived_rows(EpisodeId id) {
    const std::string n = std::to_string(id);
    // A link from an episode to itself matches the OR once, so it adds one row to the total, not
    // two.
    return scalar("SELECT (SELECT count(*) FROM embeddings WHERE node_type = 'episode' AND node_id = " + n +
                  ") + (SELECT count(*) FROM links WHERE (source_type = 'episode' AND source_id = " + n +
                  ") OR (target_type = 'episode' AND target_id = " + n +
                  ")) + (SELECT count(*) FROM node_strengths WHERE node_type = 'episode' AND node_id = " + n + ")");
  }

  // The tombstones as "kind id reason" texts, oldest first.
  std::vector<std::string> tombstones() {
    // Ordering by the tombstone id gives insertion order, which is what the deletion tests compare
    // against.
    Result<std::vector<std::string>> rows = db().query_rows(
        "SELECT node_type || ' ' || node_id || ' ' || reason FROM tombstones ORDER BY id",
        [](const Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }
};

// --- Storing and reading ---------------------------------------------------------

TEST_F(EpisodicTest, StoredEpisodeReadsBackWhole) {
  EpisodeContext context;
  context.topics = {"rust", "tea"};
  context.sentiment = 0.25f;
  context.conversation_turn = 7;
  context.mentioned_entities = {"Ada"};
  context.preceding_episode = -3;
  // A negative timestamp and a negative preceding episode are stored as given, with no range check
  // in the way.
  const EpisodeId id = add("I like green tea", "session-1", -42, Role::kAssistant, context);

  Result<Episode> episode = get_episode(db(), id);
  ASSERT_TRUE(episode.has_value()) << episode.error().message();
  EXPECT_EQ(episode->id, id);
  EXPECT_EQ(episode->content, "I like green tea");
  EXPECT_EQ(episode->role, Role::kAssistant);
  EXPECT_EQ(episode->session_id, "session-1");
  EXPECT_EQ(episode->timestamp, -42);
  // The whole context compares equal, so topics, sentiment, turn, entities and the preceding
  // episode all survive the round trip.
  EXPECT_EQ(episode->context, context);
  EXPECT_EQ(count_episodes(db()).value_or(0), 1u);
  // The content went into the full-text index in the same statement.
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'green'"), 1);
}

TEST_F(EpisodicTest, EachRoleIsStoredAsItsText) {
  for (const Role role : {Role::kUser, Role::kAssistant, Role::kSystem}) {
    const EpisodeId id = add("x", "s", 1, role);
    // Both the typed read and the raw column text are checked, so a role that round-trips through
    // a wrong text would still fail here.
    EXPECT_EQ(get_episode(db(), id)->role, role) << as_str(role);
    Result<std::string> text = db().query_value<std::string>("SELECT role FROM episodes WHERE id = ?1", id);
    EXPECT_EQ(text.value_or(""), as_str(role));
  }
}

// Nothing is checked here; the façade validates before storing.
TEST_F(EpisodicTest, EmptyValuesAreStoredUnchanged) {
  const EpisodeId id = add("", "", 0);
  Result<Episode> episode = get_episode(db(), id);
  ASSERT_TRUE(episode.has_value());
  EXPECT_EQ(episode->content, "");
  EXPECT_EQ(episode->session_id, "");
}

// role and context_json are written raw; expected_role is what the read should give, and
// default_context says whether the context should read as a default EpisodeContext.
struct StoredRowCase {
  const char* role;
  const char* context_json;
  Role expected_role;
  bool default_context;
};

void PrintTo(const StoredRowCase& c, std::ostream* os) { *os << c.role << " / " << c.context_json; }

// Mixes the fixture into a parameterised test so each case gets a fresh store.
class EpisodeRowTest : public EpisodicTest, public testing::WithParamInterface<StoredRowCase> {};

// Rows written by other programs read with the fallbacks, the rest of the row
// intact, in single and list reads alike.
TEST_P(EpisodeRowTest, ReadsWithFallbacks) {
  const StoredRowCase& c = GetParam();
  // Case texts are concatenated into the statement, so each row has id 5, session 'raw' and
  // timestamp 9 whatever the case.
  exec(std::string("INSERT INTO episodes (id, content, role, session_id, timestamp, context_json) VALUES "
                   "(5, 'hello', '") +
       c.role + "', 'raw', 9, '" + c.context_json + "')");
  // The same checks run on the single read and the list read, so both paths must apply identical
  // fallbacks.
  const auto check = [&](const Episode& episode) {
    EXPECT_EQ(episode.role, c.expected_role);
    EXPECT_EQ(episode.content, "hello");
    EXPECT_EQ(episode.timestamp, 9);
    if (c.default_context) {
      EXPECT_EQ(episode.context, EpisodeContext{});
    } else {
      // When the context is not expected to be default, only its topics are compared.
      EXPECT_EQ(episode.context.topics, std::vector<std::string>{"a"});
    }
  };
  Result<Episode> single = get_episode(db(), 5);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  check(*single);
  Result<std::vector<Episode>> listed = get_episodes_by_session(db(), "raw");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  check(listed->front());
}

// Role matching is exact: "Assistant", "robot" and the empty text all fall back to the user role.
// Invalid JSON, and JSON naming "topics" twice, both give a default context rather than either
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, EpisodeRowTest,
    testing::Values(StoredRowCase{"system", R"({"topics":["a"]})", Role::kSystem, false},
                    StoredRowCase{"assistant", "{}", Role::kAssistant, true},
                    StoredRowCase{"Assistant", R"({"topics":["a"]})", Role::kUser, false},
                    StoredRowCase{"robot", R"({"topics":["a"]})", Role::kUser, false},
                    StoredRowCase{"", R"({"topics":["a"]})", Role::kUser, false},
                    StoredRowCase{"user", "not json", Role::kUser, true},
                    StoredRowCase{"user", R"({"topics":["a"],"topics":["b"]})", Role::kUser, true}));

TEST_F(EpisodicTest, MissingEpisodeIsNotFound) {
  // The message names the id that was asked for.
  EXPECT_EQ(error_message(get_episode(db(), 99)), "not found: episode 99");
}

// A row whose timestamp is text fails a single read, and list reads skip it.
TEST_F(EpisodicTest, UnreadableRowFailsSingleReadAndIsSkippedByLists) {
  const EpisodeId good = add("fine", "s", 1);
  // Row 50 has text in the timestamp column.
  exec("INSERT INTO episodes (id, content, role, session_id, timestamp) VALUES (50, 'bad', 'user', 's', 'noon')");
  // Index 4 is the timestamp column, the fifth one read.
  EXPECT_EQ(error_message(get_episode(db(), 50)),
            "database error in : Invalid column type Text at index: 4, name: timestamp");
  EXPECT_EQ(ids_of(get_episodes_by_session(db(), "s")), std::vector<EpisodeId>{good});
  // Both list reads skip row 50, leaving only the good episode.
  EXPECT_EQ(ids_of(get_unconsolidated_episodes(db(), 10)), std::vector<EpisodeId>{good});
}

// --- Lists ---------------------------------------------------------------------------

TEST_F(EpisodicTest, SessionListIsExactAndOldestFirst) {
  // Insertion order differs from timestamp order, so the expected result can only come from
  // sorting by timestamp.
  const EpisodeId late = add("late", "s1", 300);
  const EpisodeId early = add("early", "s1", 100);
  const EpisodeId middle = add("middle", "s1", 200);
  // These three sessions differ from "s1" only by case, a trailing space or a missing character,
  // and none of them may match.
  add("other case", "S1", 150);
  add("trailing space", "s1 ", 150);
  add("prefix", "s", 150);
  EXPECT_EQ(ids_of(get_episodes_by_session(db(), "s1")), (std::vector<EpisodeId>{early, middle, late}));
  EXPECT_EQ(ids_of(get_episodes_by_session(db(), "nobody")), std::vector<EpisodeId>{});
}

// unconsolidated says whether the linked episode should still appear in the unconsolidated list.
struct LinkCase {
  bool episode_is_source;
  const char* other_kind;
  const char* type;
  bool unconsolidated;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << (c.episode_is_source ? "episode -> " : "") << c.other_kind << (c.episode_is_source ? "" : " -> episode")
      << " (" << c.type << ")";
}

class UnconsolidatedTest : public EpisodicTest, public testing::WithParamInterface<LinkCase> {};

// Any link with a semantic node, either way and of any type, consolidates an
// episode; links with other kinds of node do not.
TEST_P(UnconsolidatedTest, LinkDecides) {
  const LinkCase& c = GetParam();
  // The linked episode is older, so when both are listed it comes first.
  const EpisodeId linked = add("linked", "s", 100);
  const EpisodeId plain = add("plain", "s", 200);
  if (c.episode_is_source) {
    link("episode", linked, c.other_kind, 77, c.type);
  } else {
    link(c.other_kind, 77, "episode", linked, c.type);
  }
  const std::vector<EpisodeId> expected =
      c.unconsolidated ? std::vector<EpisodeId>{linked, plain} : std::vector<EpisodeId>{plain};
  EXPECT_EQ(ids_of(get_unconsolidated_episodes(db(), 10)), expected);
}

// Only a semantic node on the other end consolidates, whatever the direction or link type, even an
// unknown one; episode, category and preference nodes never do.
INSTANTIATE_TEST_SUITE_P(Cases, UnconsolidatedTest,
                         testing::Values(LinkCase{false, "semantic", "member_of", false},
                                         LinkCase{false, "semantic", "co_retrieval", false},
                                         LinkCase{true, "semantic", "causal", false},
                                         LinkCase{true, "semantic", "unknown-type", false},
                                         LinkCase{true, "episode", "temporal", true},
                                         LinkCase{false, "episode", "temporal", true},
                                         LinkCase{true, "category", "member_of", true},
                                         LinkCase{false, "preference", "topical", true}));

// c is added first but is the newest, so with a limit of 2 the oldest-first order gives a then b,
// across two sessions.
TEST_F(EpisodicTest, UnconsolidatedAreOldestFirstUpToTheLimit) {
  const EpisodeId c = add("c", "s", 300);
  const EpisodeId a = add("a", "s", 100);
  const EpisodeId b = add("b", "s2", 200);
  EXPECT_EQ(ids_of(get_unconsolidated_episodes(db(), 2)), (std::vector<EpisodeId>{a, b}));
  EXPECT_EQ(ids_of(get_unconsolidated_episodes(db(), 3)), (std::vector<EpisodeId>{a, b, c}));
  // A limit of 0 gives an empty list rather than an error.
  EXPECT_EQ(ids_of(get_unconsolidated_episodes(db(), 0)), std::vector<EpisodeId>{});
}

// --- Deleting --------------------------------------------------------------------------

TEST_F(EpisodicTest, DeleteTombstonesEveryIdGiven) {
  // Episode 6 does not exist and is listed twice.
  exec("INSERT INTO episodes (id, content, role, session_id, timestamp) VALUES (5, 'five', 'user', 's', 1)");
  const std::vector<EpisodeId> ids = {5, 6, 6};
  Result<Deletion> deleted = delete_episodes(db(), ids);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // rows counts only the episode rows actually removed, one here.
  EXPECT_EQ(deleted->rows, 1u);
  // Each id in the list gets a tombstone in list order with reason "purge", even a missing id and
  // a duplicate.
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode 5 purge", "episode 6 purge", "episode 6 purge"}));
  // deleted_at must lie within the last five seconds, a margin that allows for slow runs.
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones WHERE deleted_at BETWEEN " + std::to_string(unix_now() - 5) +
                   " AND " + std::to_string(unix_now())),
            3);
  EXPECT_EQ(count_episodes(db()).value_or(9), 0u);
  // The full-text row goes with the episode.
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'five'"), 0);
}

TEST_F(EpisodicTest, DeleteOfNothingWritesNothing) {
  add("kept");
  // An empty id list returns an all-zero Deletion and writes no tombstones.
  Result<Deletion> deleted = delete_episodes(db(), {});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, Deletion{});
  EXPECT_EQ(count_episodes(db()).value_or(0), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones"), 0);
}

// Episode ids and semantic node ids come from different tables and overlap:
// deleting episode 1 must leave semantic node 1's rows alone.
TEST_F(EpisodicTest, DeleteRemovesWhatWasDerivedAndCountsEachRowOnce) {
  const EpisodeId gone = add("gone");
  const EpisodeId also_gone = add("also gone");
  const EpisodeId kept = add("kept");
  exec("INSERT INTO semantic_nodes (id, content, node_type, created_at, last_corroborated) VALUES "
       "(1, 'fact', 'fact', 1, 1)");
  // gone must be 1 so that it shares its id with semantic node 1 and the kind check is tested.
  ASSERT_EQ(gone, 1);
  for (const EpisodeId id : {gone, also_gone, kept}) derive("episode", id);
  derive("semantic", 1);
  link("episode", gone, "episode", kept);           // out of a deleted episode
  link("episode", kept, "episode", gone);           // into one
  link("episode", gone, "episode", also_gone);      // between two deleted ones: one row, counted once
  link("episode", also_gone, "episode", gone, "temporal");
  link("episode", gone, "episode", gone);           // to itself
  link("semantic", 1, "episode", gone);             // from knowledge
  link("episode", also_gone, "semantic", 1);        // to knowledge
  link("episode", kept, "semantic", 1);             // survives
  link("semantic", 1, "episode", kept);             // survives
  link("semantic", 1, "semantic", 1);               // survives

  // 404 names no episode, so it is tombstoned but counts toward no row.
  const std::vector<EpisodeId> ids = {gone, also_gone, 404};
  Result<Deletion> deleted = delete_episodes(db(), ids);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->rows, 2u);
  EXPECT_EQ(deleted->embeddings, 2u);
  // Seven links touch a deleted episode: out, in, the two between deleted ones, the self-link,
  // from knowledge and to knowledge.
  EXPECT_EQ(deleted->links, 7u);
  EXPECT_EQ(deleted->strengths, 2u);

  EXPECT_EQ(derived_rows(gone), 0);
  EXPECT_EQ(derived_rows(also_gone), 0);
  // The three marked "survives" remain.
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_id = 1 AND node_type = 'semantic'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_id = 1 AND node_type = 'semantic'"), 1);
  // Only the kept episode's embedding remains among episode rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'episode'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'episode'"), 1);
  EXPECT_TRUE(get_episode(db(), kept).has_value());
  EXPECT_EQ(tombstones(), (std::vector<std::string>{"episode 1 purge", "episode 2 purge", "episode 404 purge"}));
}

// More ids than one statement may bind, in one call inside the caller's
// transaction: every episode and everything derived from it goes, in chunks.
TEST_F(EpisodicTest, DeletesFortyThousandEpisodesWithTheirDerivedRows) {
  constexpr int kCount = 40000;
  // Episodes 1..40000 form a temporal chain, each with an embedding of 384
  // floats and a strength row; episode 40001 is kept and linked to the chain
  // both ways; semantic nodes 1 and 2 share ids with deleted episodes.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40001) "
       "INSERT INTO episodes (id, content, role, session_id, timestamp) "
       "SELECT i, 'turn ' || i || ' about the weather and green tea', 'user', 's', i FROM n");
  // zeroblob(1536) is 384 elements of four bytes each.
  exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) "
       "SELECT 'episode', id, zeroblob(1536), 1 FROM episodes");
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) SELECT 'episode', id, 1 FROM episodes");
  // Links run from id - 1 to id for ids 2 to 40001, giving 40000 links; the last one joins the
  // chain to the kept episode.
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "SELECT 'episode', id - 1, 'episode', id, 'temporal', 1, 1 FROM episodes WHERE id > 1");
  exec("INSERT INTO semantic_nodes (id, content, node_type, created_at, last_corroborated) VALUES "
       "(1, 'a', 'fact', 1, 1), (2, 'b', 'fact', 1, 1)");
  derive("semantic", 1);
  derive("semantic", 2);
  link("semantic", 1, "episode", 20000);
  link("episode", 30000, "semantic", 2);
  // Only this link and the one from semantic node 2 to episode 40001 touch no deleted episode, so
  // two links remain.
  link("semantic", 1, "semantic", 2);
  link("episode", 40001, "episode", 1);
  link("semantic", 2, "episode", 40001);

  // Newest first, so the tombstones show list order rather than id order.
  std::vector<EpisodeId> ids(kCount);
  // Filling through reverse iterators puts 40000 first and 1 last.
  std::iota(ids.rbegin(), ids.rend(), EpisodeId{1});
  // transact runs the deletion inside one transaction on the same connection.
  Result<Deletion> deleted =
      transact(db(), [&](Connection& conn) { return delete_episodes(conn, ids); });
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // The chain's 40000 links (39999 inside it, 1 to the kept episode), the
  // three to and from knowledge and the one back from the kept episode.
  EXPECT_EQ(*deleted, (Deletion{.rows = kCount, .embeddings = kCount, .links = 40003,
                                        .strengths = kCount}));

  EXPECT_EQ(scalar("SELECT count(*) FROM episodes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'episode' AND node_id <= 40000"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'episode' AND node_id <= 40000"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE (source_type = 'episode' AND source_id <= 40000) "
                   "OR (target_type = 'episode' AND target_id <= 40000)"),
            0);
  // Only episode 40001's full-text row remains to match "weather".
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'weather'"), 1);
  // The link from 40001 to episode 1 is gone with episode 1.
  EXPECT_EQ(derived_rows(40001), 3);  // embedding, strength, the link from semantic node 2
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'semantic'"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM node_strengths WHERE node_type = 'semantic'"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM links"), 2);

  Result<std::vector<EpisodeId>> tombstoned = db().query_rows(
      "SELECT node_id FROM tombstones WHERE node_type = 'episode' AND reason = 'purge' ORDER BY id",
      [](const Row& row) { return row.get<std::int64_t>(0); });
  ASSERT_TRUE(tombstoned.has_value());
  // Tombstone order matches the list exactly, newest id first.
  EXPECT_EQ(*tombstoned, ids);
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones"), kCount);
}

// A failure part-way (here, a tombstone refused in the third chunk) is
// returned, and inside the caller's transaction nothing of the deletion stays.
TEST_F(EpisodicTest, FailurePartWayIsReturnedAndRolledBackByTheTransaction) {
  // 1200 episodes, all with the same content so the full-text count checks every row.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO episodes (id, content, role, session_id, timestamp) SELECT i, 'turn', 'user', 's', i FROM n");
  derive("episode", 1);
  link("episode", 1, "episode", 2);
  // The trigger aborts the insert of the tombstone for episode 1100, late in the list.
  exec("CREATE TRIGGER refuse AFTER INSERT ON tombstones WHEN new.node_id = 1100 "
       "BEGIN SELECT RAISE(ABORT, 'tombstone refused'); END");
  std::vector<EpisodeId> ids(1200);
  std::iota(ids.begin(), ids.end(), EpisodeId{1});

  // transact receives the error and rolls everything back.
  Result<Deletion> deleted = transact(db(), [&](Connection& conn) { return delete_episodes(conn, ids); });
  EXPECT_EQ(error_message(deleted), "database error in : tombstone refused");
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes"), 1200);
  EXPECT_EQ(scalar("SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH 'turn'"), 1200);
  // The embedding, strength and link written for episode 1 are restored along with the rows.
  EXPECT_EQ(derived_rows(1), 3);
  // Tombstones written before the refusal are gone as well.
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones"), 0);
}

}  // namespace
}  // namespace tarnu
