/*
 * Tests the link-graph functions against a real store: creating links, strengthening them on
 * co-retrieval, listing, ranking, decaying and pruning them, and reading raw rows back through
 * map_link. LinksTest builds on the StoreTest fixture, using its db(), exec, scalar and real
 * helpers, and adds shortcuts to create a link, read one row back and count rows. Most tests
 * create links through the API, then check the stored columns with raw SQL. Others insert
 * malformed rows directly to show which readers skip such rows and which report an error. Weights
 * are compared as exact doubles because they are stored as widened single-precision values.
 */
#include "engine/src/graph/links.hpp"

#include <cstdio>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// Shorthands that build a NodeRef of one kind with the given id; the kind and the id together
// identify a node, so episode(1) and semantic(1) are different nodes.
NodeRef episode(std::int64_t id) { return {NodeKind::kEpisode, id}; }
NodeRef semantic(std::int64_t id) { return {NodeKind::kSemantic, id}; }
NodeRef category(std::int64_t id) { return {NodeKind::kCategory, id}; }

// What a single-precision weight becomes in the database.
double widened(float weight) { return static_cast<double>(weight); }

// Adds link helpers to the store fixture. The helpers check with EXPECT rather than ASSERT, so on
// failure they still return a value and the calling test goes on, failing at its own comparisons.
class LinksTest : public StoreTest {
 protected:
  // The row of link `id` as the graph reads it.
  Link link_row(std::int64_t id) {
    // The row is read through map_link, the same mapping the graph uses, so field checks below
    // also exercise how stored texts and numbers are converted.
    Result<Statement> stmt = db().prepare(
        "SELECT id, source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
        "link_type, created_at, last_activated, activation_count FROM links WHERE id = ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_all(id).has_value());
    EXPECT_EQ(stmt->step(), Result<bool>(true)) << "no link " << id;
    Result<Link> link = map_link(stmt->row());
    EXPECT_TRUE(link.has_value()) << link.error().message();
    // A missing or unreadable row yields a default Link, so the caller's field comparisons fail
    // instead of the test stopping here.
    return link.value_or(Link{});
  }

  std::int64_t created(NodeRef source, NodeRef target, float weight, LinkType type) {
    Result<std::int64_t> id = create_link(db(), source, target, weight, type);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // -1 stands for a failed creation, so any later comparison with a real id fails.
    return id.value_or(-1);
  }

  // A failed count turns into 999 so that it cannot pass an assertion expecting a small number of
  // rows.
  std::uint64_t links() { return count_links(db()).value_or(999); }
};

// The backward weight starts at half the forward weight (0.8 gives 0.4), and the link starts with
// one activation whose time equals its creation time, taken between the two clock readings.
TEST_F(LinksTest, NewLinkHasHalfBackwardWeightOneActivationAndOneTimestamp) {
  const std::int64_t before = unix_now();
  const std::int64_t id = created(episode(1), semantic(2), 0.8f, LinkType::kCausal);
  const Link link = link_row(id);
  EXPECT_EQ(link.source, episode(1));
  EXPECT_EQ(link.target, semantic(2));
  EXPECT_EQ(link.link_type, LinkType::kCausal);
  EXPECT_EQ(link.forward_weight, 0.8f);
  EXPECT_EQ(link.backward_weight, 0.4f);
  EXPECT_EQ(link.activation_count, 1u);
  EXPECT_EQ(link.created_at, link.last_activated);
  EXPECT_GE(link.created_at, before);
  EXPECT_LE(link.created_at, unix_now());
  // The weights go in as the single-precision values widened, not as the
  // nearest doubles to the decimals.
  EXPECT_EQ(real("SELECT forward_weight FROM links"), widened(0.8f));
  EXPECT_EQ(real("SELECT backward_weight FROM links"), widened(0.4f));
  // The kinds and the link type are stored as lower-case texts, which raw SQL can filter on.
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE source_type = 'episode' AND target_type = 'semantic' "
                   "AND link_type = 'causal'"),
            1);
}

// A repeated request for an existing link returns that link's id and rewrites nothing; the UPDATE
// plants distinctive times and counts so that any rewrite would show.
TEST_F(LinksTest, SameSourceTargetAndTypeTwiceKeepsTheFirstLink) {
  const std::int64_t first = created(semantic(1), category(2), 0.3f, LinkType::kMemberOf);
  exec("UPDATE links SET created_at = 5, last_activated = 6, activation_count = 3");
  const std::int64_t second = created(semantic(1), category(2), 0.8f, LinkType::kMemberOf);
  EXPECT_EQ(second, first);
  EXPECT_EQ(links(), 1u);
  const Link link = link_row(first);
  EXPECT_EQ(link.forward_weight, 0.3f);
  // Still half of the first weight 0.3, not half of the second request's 0.8.
  EXPECT_EQ(link.backward_weight, 0.15f);
  EXPECT_EQ(link.created_at, 5);
  EXPECT_EQ(link.last_activated, 6);
  EXPECT_EQ(link.activation_count, 3u);
}

// The uniqueness key covers direction, link type and the kind of each end, so these five requests
// make five rows.
TEST_F(LinksTest, DirectionTypeAndKindEachMakeADistinctLink) {
  const std::int64_t ids[] = {
      created(episode(1), episode(2), 0.5f, LinkType::kTemporal),
      created(episode(2), episode(1), 0.5f, LinkType::kTemporal),
      created(episode(1), episode(2), 0.5f, LinkType::kCoRetrieval),
      created(semantic(1), episode(2), 0.5f, LinkType::kTemporal),
      created(episode(1), semantic(2), 0.5f, LinkType::kTemporal),
  };
  EXPECT_EQ(links(), 5u);
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    for (std::size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]) << i << " and " << j;
  }
  // Asking again finds each one.
  EXPECT_EQ(created(episode(2), episode(1), 0.9f, LinkType::kTemporal), ids[1]);
  EXPECT_EQ(created(episode(1), episode(2), 0.9f, LinkType::kCoRetrieval), ids[2]);
}

// A first co-retrieval creates a co-retrieval link with forward weight 0.3f, stored widened as
// 0.30000001192092896, and backward weight 0.15f, half of it.
TEST_F(LinksTest, CoRetrievalCreatesThenMovesATenthOfTheWayToOne) {
  ASSERT_TRUE(on_co_retrieval(db(), episode(1), semantic(2)).has_value());
  ASSERT_EQ(links(), 1u);
  const std::int64_t id = scalar("SELECT id FROM links");
  Link link = link_row(id);
  EXPECT_EQ(link.source, episode(1));
  EXPECT_EQ(link.target, semantic(2));
  EXPECT_EQ(link.link_type, LinkType::kCoRetrieval);
  EXPECT_EQ(real("SELECT forward_weight FROM links"), 0.30000001192092896);
  EXPECT_EQ(real("SELECT backward_weight FROM links"), widened(0.15f));
  EXPECT_EQ(link.activation_count, 1u);

  // Zeroing last_activated lets the later bounds check prove that the second call stamped a fresh
  // time.
  exec("UPDATE links SET last_activated = 0");
  const std::int64_t before = unix_now();
  ASSERT_TRUE(on_co_retrieval(db(), episode(1), semantic(2)).has_value());
  EXPECT_EQ(links(), 1u);
  // The update runs in double precision on the stored value, with the rate
  // bound as the widened float.
  const double rate = widened(0.1f);
  // 0.30000001192092896 + 0.10000000149 × 0.69999998808 ≈ 0.37, computed in double on the stored
  // value.
  const double once = 0.30000001192092896 + rate * (1.0 - 0.30000001192092896);
  EXPECT_EQ(real("SELECT forward_weight FROM links"), once);
  EXPECT_NEAR(once, 0.37, 1e-7);
  EXPECT_EQ(real("SELECT backward_weight FROM links"), widened(0.15f));
  link = link_row(id);
  EXPECT_EQ(link.activation_count, 2u);
  EXPECT_GE(link.last_activated, before);
  EXPECT_LE(link.last_activated, unix_now());

  ASSERT_TRUE(on_co_retrieval(db(), episode(1), semantic(2)).has_value());
  // The third step moves a tenth of the remaining 0.63: 0.37 + 0.063 = 0.433. The backward weight
  // is never changed by these steps.
  EXPECT_NEAR(real("SELECT forward_weight FROM links"), 0.433, 1e-7);
  EXPECT_EQ(link_row(id).activation_count, 3u);
}

// Each call closes a tenth of the gap to one, so after the first call sets 0.3 the gap is 0.7 ×
// 0.9^n. After 399 steps that is far below 1e-9, and the weight never decreases or exceeds one.
// The first round creates the link, and each later round adds one activation, giving 400.
TEST_F(LinksTest, CoRetrievalApproachesOneWithoutPassingIt) {
  double previous = 0.0;
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(on_co_retrieval(db(), semantic(1), semantic(2)).has_value());
    const double weight = real("SELECT forward_weight FROM links");
    ASSERT_GE(weight, previous) << "round " << round;
    ASSERT_LE(weight, 1.0) << "round " << round;
    previous = weight;
  }
  EXPECT_NEAR(previous, 1.0, 1e-9);
  EXPECT_EQ(scalar("SELECT activation_count FROM links"), 400);
}

// The reverse co-retrieval link and the same-direction temporal link must stay as they are. The
// first call creates a third link, the forward co-retrieval one. The value 7 marks their times so
// that any touch would show.
TEST_F(LinksTest, CoRetrievalTouchesOnlyTheForwardCoRetrievalLink) {
  const std::int64_t reverse = created(semantic(2), episode(1), 0.5f, LinkType::kCoRetrieval);
  const std::int64_t temporal = created(episode(1), semantic(2), 0.5f, LinkType::kTemporal);
  exec("UPDATE links SET last_activated = 7");

  ASSERT_TRUE(on_co_retrieval(db(), episode(1), semantic(2)).has_value());
  ASSERT_TRUE(on_co_retrieval(db(), episode(1), semantic(2)).has_value());

  EXPECT_EQ(links(), 3u);
  for (const std::int64_t id : {reverse, temporal}) {
    const Link link = link_row(id);
    EXPECT_EQ(link.forward_weight, 0.5f) << id;
    EXPECT_EQ(link.last_activated, 7) << id;
    EXPECT_EQ(link.activation_count, 1u) << id;
  }
}

// Only links whose source matches both kind and id are returned, ordered by forward weight from
// high to low.
TEST_F(LinksTest, LinksFromANodeAreItsOutgoingLinksStrongestFirst) {
  created(episode(1), episode(2), 0.2f, LinkType::kTemporal);
  created(episode(1), semantic(3), 0.9f, LinkType::kCausal);
  created(episode(1), category(4), 0.5f, LinkType::kMemberOf);
  created(episode(5), episode(1), 1.0f, LinkType::kTemporal);   // the node is only the target
  created(semantic(1), episode(9), 1.0f, LinkType::kTemporal);  // same id, another kind

  Result<std::vector<Link>> from = get_links_from(db(), episode(1));
  ASSERT_TRUE(from.has_value()) << from.error().message();
  ASSERT_EQ(from->size(), 3u);
  EXPECT_EQ((*from)[0].target, semantic(3));
  EXPECT_EQ((*from)[1].target, category(4));
  EXPECT_EQ((*from)[2].target, episode(2));
  for (const Link& link : *from) EXPECT_EQ(link.source, episode(1));

  Result<std::vector<Link>> none = get_links_from(db(), episode(2));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Each raw row has one field the reader cannot convert: a count of 2^32, which does not fit the
// unsigned 32-bit count; a text weight; or a text time. The listing drops these rows and still
// succeeds.
TEST_F(LinksTest, LinksFromSkipsRowsThatCannotBeRead) {
  created(episode(1), episode(2), 0.4f, LinkType::kTemporal);
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, "
       "last_activated, activation_count) VALUES ('episode', 1, 'episode', 3, 'temporal', 0, 0, 4294967296)");
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, link_type, "
       "created_at, last_activated) VALUES ('episode', 1, 'episode', 4, 'strong', 'temporal', 0, 0)");
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, "
       "last_activated) VALUES ('episode', 1, 'episode', 5, 'temporal', 0, 'yesterday')");

  Result<std::vector<Link>> from = get_links_from(db(), episode(1));
  ASSERT_TRUE(from.has_value()) << from.error().message();
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0].target, episode(2));
}

// How map_link reads the texts of one stored row.
struct StoredTexts {
  // The three texts are written into the row as they stand; the last three fields are what
  // map_link is expected to make of them.
  const char* source_type;
  const char* target_type;
  const char* link_type;
  NodeRef source;
  NodeRef target;
  LinkType type;

  // Lets the test framework name a failing parameter by its stored texts.
  friend void PrintTo(const StoredTexts& c, std::ostream* os) {
    *os << "('" << c.source_type << "', '" << c.target_type << "', '" << c.link_type << "')";
  }
};

// Each parameter runs the test below once, reusing LinksTest's helpers.
class MapLinkTest : public LinksTest, public testing::WithParamInterface<StoredTexts> {};

TEST_P(MapLinkTest, ReadsKindsAndTypeWithFallbacks) {
  const StoredTexts& c = GetParam();
  // The numeric columns are fixed, to show that they read correctly whatever the texts are;
  // 4294967295 is the largest count that still reads back.
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, "
       "link_type, created_at, last_activated, activation_count) VALUES ('" +
       std::string(c.source_type) + "', 11, '" + c.target_type + "', 12, 0.25, 0.125, '" + c.link_type +
       "', 100, 200, 4294967295)");
  const Link link = link_row(scalar("SELECT id FROM links"));
  EXPECT_EQ(link.source, c.source);
  EXPECT_EQ(link.target, c.target);
  EXPECT_EQ(link.link_type, c.type);
  EXPECT_EQ(link.forward_weight, 0.25f);
  EXPECT_EQ(link.backward_weight, 0.125f);
  EXPECT_EQ(link.created_at, 100);
  EXPECT_EQ(link.last_activated, 200);
  EXPECT_EQ(link.activation_count, 4294967295u);
}

// Text matching is exact and case-sensitive: 'episodes', 'Category' and the empty text are not
// known kinds, and 'Member_of' gives the fallback link type.
INSTANTIATE_TEST_SUITE_P(
    Texts, MapLinkTest,
    testing::Values(StoredTexts{"episode", "semantic", "temporal", episode(11), semantic(12), LinkType::kTemporal},
                    StoredTexts{"preference", "category", "supersedes", {NodeKind::kPreference, 11}, category(12),
                                LinkType::kSupersedes},
                    // An unknown kind is episode 0, whatever id was stored.
                    StoredTexts{"episodes", "semantic", "entity", episode(0), semantic(12), LinkType::kEntity},
                    StoredTexts{"semantic", "Category", "topical", semantic(11), episode(0), LinkType::kTopical},
                    StoredTexts{"", "", "causal", episode(0), episode(0), LinkType::kCausal},
                    // An unknown link type is a co-retrieval link.
                    StoredTexts{"episode", "episode", "co-retrieval", episode(11), episode(12),
                                LinkType::kCoRetrieval},
                    StoredTexts{"episode", "episode", "Member_of", episode(11), episode(12),
                                LinkType::kCoRetrieval}));

// An empty table is a success holding no link, not an error.
TEST_F(LinksTest, StrongestLinkIsAbsentForAnEmptyGraph) {
  Result<std::optional<StrongestLink>> strongest = strongest_link(db());
  ASSERT_TRUE(strongest.has_value()) << strongest.error().message();
  EXPECT_FALSE(strongest->has_value());
}

// The later raw row has the unknown kind 'node' and the top weight 0.95. Its source reads as
// episode 0, so strongest_link applies the same fallback as map_link.
TEST_F(LinksTest, StrongestLinkHasTheGreatestForwardWeight) {
  created(episode(1), episode(2), 0.4f, LinkType::kTemporal);
  created(semantic(3), category(4), 0.9f, LinkType::kMemberOf);
  created(episode(2), semantic(3), 0.6f, LinkType::kCausal);
  Result<std::optional<StrongestLink>> strongest = strongest_link(db());
  ASSERT_TRUE(strongest.has_value()) << strongest.error().message();
  ASSERT_TRUE(strongest->has_value());
  EXPECT_EQ((*strongest)->source, semantic(3));
  EXPECT_EQ((*strongest)->target, category(4));
  EXPECT_EQ((*strongest)->forward_weight, 0.9f);

  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, link_type, "
       "created_at, last_activated) VALUES ('node', 8, 'semantic', 9, 0.95, 'topical', 0, 0)");
  strongest = strongest_link(db());
  ASSERT_TRUE(strongest.has_value() && strongest->has_value());
  EXPECT_EQ((*strongest)->source, episode(0));
  EXPECT_EQ((*strongest)->target, semantic(9));
}

// Links are ranked by forward weight from high to low, with ties in id order. The limit applies
// before unreadable rows are dropped: with a limit of 2, the rows taken are the 0.9 link and the
// unreadable 0.5 row, and only the first survives. A limit of 0 gives nothing, and nullopt means
// no limit.
TEST_F(LinksTest, StrongestLinksListTheGraphStrongestFirstUpToTheLimit) {
  const std::int64_t weak = created(episode(1), episode(2), 0.4f, LinkType::kTemporal);
  const std::int64_t strong = created(semantic(3), category(4), 0.9f, LinkType::kMemberOf);
  const std::int64_t tied = created(episode(2), semantic(3), 0.4f, LinkType::kCausal);
  // A row that cannot be read is left out, as get_links_from leaves it.
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, link_type, "
       "created_at, last_activated) VALUES ('episode', 7, 'episode', 8, 0.5, 'temporal', 0, 'yesterday')");
  // A failed result collects as an empty list, so the comparison reports it.
  const auto ids = [](const Result<std::vector<Link>>& links) {
    std::vector<std::int64_t> out;
    if (links.has_value()) {
      for (const Link& link : *links) out.push_back(link.id);
    }
    return out;
  };
  // Equal weights in id order.
  EXPECT_EQ(ids(strongest_links(db(), std::nullopt)), (std::vector<std::int64_t>{strong, weak, tied}));
  EXPECT_EQ(ids(strongest_links(db(), 2u)), (std::vector<std::int64_t>{strong}));  // the unreadable row counts
  EXPECT_EQ(ids(strongest_links(db(), 0u)), std::vector<std::int64_t>{});
}

// Unlike the listings, strongest_link does not skip an unreadable top row; it returns the read
// error.
TEST_F(LinksTest, StrongestLinkReturnsTheFailureToReadItsRow) {
  created(episode(1), episode(2), 0.4f, LinkType::kTemporal);
  // A text sorts above every number, so this row comes first.
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, link_type, "
       "created_at, last_activated) VALUES ('episode', 3, 'episode', 4, 'max', 'temporal', 0, 0)");
  // The exact error text, including the column index and name, is part of the expectation.
  EXPECT_EQ(error_message(strongest_link(db())), "database error in : Invalid column type Text at index: 4, name: forward_weight");
}

// Inserts a link with exactly these stored weights.
std::string link_with_weights(int target, double forward, double backward) {
  char sql[320];
  // %.17g prints enough digits for a double to read back unchanged, so the stored weights equal
  // the literals the tests compare against.
  std::snprintf(sql, sizeof sql,
                "INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, "
                "backward_weight, link_type, created_at, last_activated) VALUES ('episode', 1, 'episode', %d, "
                "%.17g, %.17g, 'temporal', 0, 0)",
                target, forward, backward);
  return sql;
}

// A link is scaled when either weight is strictly above 0.01; exactly 0.01 is not. Both of its
// weights are multiplied in double by the widened factor, and the call returns the number of links
// changed, 3 here.
TEST_F(LinksTest, DecayScalesEveryLinkWithAWeightAboveOneHundredth) {
  exec(link_with_weights(1, 0.01, 0.005));   // both at or below: left alone
  exec(link_with_weights(2, 0.5, 0.005));    // forward above: both scaled
  exec(link_with_weights(3, 0.005, 0.02));   // backward above: both scaled
  exec(link_with_weights(4, 0.0100001, 0.0));
  constexpr float kFactor = 0.9f;

  Result<std::uint32_t> decayed = decay_links(db(), kFactor);
  ASSERT_TRUE(decayed.has_value()) << decayed.error().message();
  EXPECT_EQ(*decayed, 3u);
  const double f = widened(kFactor);
  EXPECT_EQ(real("SELECT forward_weight FROM links WHERE target_id = 1"), 0.01);
  EXPECT_EQ(real("SELECT backward_weight FROM links WHERE target_id = 1"), 0.005);
  EXPECT_EQ(real("SELECT forward_weight FROM links WHERE target_id = 2"), 0.5 * f);
  EXPECT_EQ(real("SELECT backward_weight FROM links WHERE target_id = 2"), 0.005 * f);
  EXPECT_EQ(real("SELECT forward_weight FROM links WHERE target_id = 3"), 0.005 * f);
  EXPECT_EQ(real("SELECT backward_weight FROM links WHERE target_id = 3"), 0.02 * f);
  EXPECT_EQ(real("SELECT forward_weight FROM links WHERE target_id = 4"), 0.0100001 * f);
}

// A link is deleted only when both weights are below the widened threshold 0.10000000149. The
// double 0.1 lies below that, so link 5 goes, along with link 4; the call returns 2.
TEST_F(LinksTest, PruneDeletesOnlyLinksWithBothWeightsBelowTheThreshold) {
  constexpr float kThreshold = 0.1f;
  exec(link_with_weights(1, 0.05, 0.2));                    // backward not below: kept
  exec(link_with_weights(2, 0.2, 0.05));                    // forward not below: kept
  exec(link_with_weights(3, 0.05, widened(kThreshold)));    // equal to the widened threshold: kept
  exec(link_with_weights(4, 0.05, 0.05));                   // both below: deleted
  exec(link_with_weights(5, 0.1, 0.1));                     // the double 0.1 is below 0.1f: deleted

  Result<std::uint32_t> pruned = prune_links(db(), kThreshold);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(links(), 3u);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE target_id IN (1, 2, 3)"), 3);
}

// With the table gone, every function returns the store's error rather than an empty or zero
// result, and all of them return the same message text.
TEST_F(LinksTest, DatabaseFailuresAreReturned) {
  exec("DROP TABLE links");
  const std::string missing = "database error in : no such table: links";
  EXPECT_EQ(error_message(create_link(db(), episode(1), episode(2), 0.5f, LinkType::kTemporal)), missing);
  EXPECT_EQ(error_message(get_links_from(db(), episode(1))), missing);
  EXPECT_EQ(error_message(strongest_link(db())), missing);
  EXPECT_EQ(error_message(strongest_links(db(), std::nullopt)), missing);
  EXPECT_EQ(error_message(on_co_retrieval(db(), episode(1), episode(2))), missing);
  EXPECT_EQ(error_message(count_links(db())), missing);
  EXPECT_EQ(error_message(decay_links(db(), 0.9f)), missing);
  EXPECT_EQ(error_message(prune_links(db(), 0.1f)), missing);
}

}  // namespace
}  // namespace tarnu
