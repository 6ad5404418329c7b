/*
 * Tests for the semantic node store: writing and reading nodes, listing and counting them, and
 * deleting them along with every row that names them. The fixture adds helpers on top of
 * StoreTest. Some write nodes through the store, and others write raw rows the store would never
 * produce. Each test then checks the result twice: once through the store's functions, and once by
 * querying the tables directly with SQL.
 */
#include "engine/src/store/semantic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/src/store/embeddings.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// Adds node-writing and inspection helpers to the in-memory database StoreTest opens for each
// test.
class SemanticTest : public StoreTest {
 protected:
  // Stores a node through store_semantic_node, so it gets the store's own timestamps, counter and
  // embedding handling.
  NodeId add(std::string content, SemanticType type = SemanticType::kFact, float confidence = 0.5f,
             std::vector<EpisodeId> sources = {}, std::optional<Embedding> embedding = std::nullopt) {
    // The trailing braces leave the last field of NewSemanticNode at its default.
    const NewSemanticNode node{std::move(content), type, confidence, std::move(sources), std::move(embedding), {}};
    Result<NodeId> id = store_semantic_node(db(), node);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // On failure the expectation above already records the error, and -1 is returned as an id no
    // row has.
    return id.value_or(-1);
  }

  // A raw node row, for values the store would never write.
  void insert_raw(std::int64_t id, std::string_view node_type, std::string_view sources_json = "[]",
                  std::string_view corroboration_count = "1", std::string_view confidence = "0.5") {
    // node_type and confidence are spliced in as SQL expressions, so callers quote strings
    // ('fact') or pass literals such as x'00'. sources_json is quoted here. created_at is fixed at
    // 1 and last_corroborated at 2.
    exec("INSERT INTO semantic_nodes (id, content, node_type, confidence, source_episodes_json, created_at, "
         "last_corroborated, corroboration_count) VALUES (" +
         std::to_string(id) + ", 'raw', " + std::string(node_type) + ", " + std::string(confidence) + ", '" +
         std::string(sources_json) + "', 1, 2, " + std::string(corroboration_count) + ")");
  }

  // A failed result records a test failure and yields an empty list, so the comparison that
  // follows also fails.
  std::vector<NodeId> ids_of(const Result<std::vector<SemanticNode>>& nodes) {
    EXPECT_TRUE(nodes.has_value()) << nodes.error().message();
    std::vector<NodeId> ids;
    for (const SemanticNode& n : nodes.value_or(std::vector<SemanticNode>{})) ids.push_back(n.id);
    return ids;
  }

  // An embedding, a strength row and a link each way with (other_kind, other_id).
  void hang_on(std::string_view kind, std::int64_t id, std::string_view other_kind, std::int64_t other_id) {
    // Each fragment is a quoted kind and an id, ready to fill two columns of a VALUES tuple.
    const std::string node = "'" + std::string(kind) + "', " + std::to_string(id);
    const std::string other = "'" + std::string(other_kind) + "', " + std::to_string(other_id);
    // The embedding blob is empty; only the row's presence matters here.
    exec("INSERT INTO embeddings (node_type, node_id, embedding, created_at) VALUES (" + node + ", x'', 1)");
    exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES (" + node + ", 1)");
    // One link each way, so rows_naming(kind, id) counts four rows after this: the embedding, the
    // strength and both links.
    exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
         "VALUES (" + node + ", " + other + ", 'topical', 1, 1), (" + other + ", " + node + ", 'entity', 1, 1)");
  }

  // The caller supplies the WHERE clause; passing "1" counts every tombstone.
  std::int64_t tombstones(std::string_view where) {
    return scalar("SELECT count(*) FROM tombstones WHERE " + std::string(where));
  }
};

// --- Storing and reading ---------------------------------------------------------

TEST_F(SemanticTest, StoredNodeReadsBackWithFreshCounters) {
  // Taken before storing, so created_at can be bracketed between this and a second reading
  // afterwards.
  const std::int64_t before = unix_now();
  const NodeId id = add("Ada likes tea", SemanticType::kRelationship, 0.7f, {9, 3, 4});
  Result<SemanticNode> node = get_semantic_node(db(), id);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->id, id);
  EXPECT_EQ(node->content, "Ada likes tea");
  EXPECT_EQ(node->node_type, SemanticType::kRelationship);
  EXPECT_EQ(node->confidence, 0.7f);
  EXPECT_EQ(node->source_episodes, (std::vector<EpisodeId>{9, 3, 4}));
  EXPECT_EQ(node->corroboration_count, 1u);
  // A fresh node counts as corroborated once, at the moment it is created.
  EXPECT_EQ(node->created_at, node->last_corroborated);
  EXPECT_GE(node->created_at, before);
  EXPECT_LE(node->created_at, unix_now());
  EXPECT_EQ(node->category_id, std::nullopt);
  // The confidence is stored as the float widened, not as the decimal 0.7.
  EXPECT_EQ(real("SELECT confidence FROM semantic_nodes"), static_cast<double>(0.7f));
  // The sources are kept as compact JSON in the order given, not sorted.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE source_episodes_json = '[9,3,4]' "
                   "AND node_type = 'relationship' AND superseded_by IS NULL"),
            1);
}

TEST_F(SemanticTest, EmbeddingIsStoredOnlyWhenGiven) {
  const NodeId with = add("with", SemanticType::kFact, 0.5f, {}, Embedding{1.0f, -2.5f});
  const NodeId without = add("without");
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id = " +
                   std::to_string(with) + " AND model = ''"),
            1);
  // Each value_or default differs from the expected value, so a failed read cannot pass either
  // check.
  EXPECT_EQ(get_embedding(db(), "semantic", with).value_or(std::nullopt), (Embedding{1.0f, -2.5f}));
  EXPECT_EQ(get_embedding(db(), "semantic", without).value_or(Embedding{}), std::nullopt);
}

TEST_F(SemanticTest, MissingNodeIsNotFound) {
  EXPECT_EQ(error_message(get_semantic_node(db(), 12)), "not found: semantic node 12");
}

// Rows written by other programs: an unknown type reads as a fact and a
// damaged source list as empty, but a counter beyond 32 bits cannot be read.
TEST_F(SemanticTest, UnusualRowsReadWithFallbacksOrFail) {
  // Row 1 has an unclosed source list. Row 2's counter is one past the largest 32-bit unsigned
  // value, row 3's is negative, and row 4's is exactly the largest. Rows 3 and 4 also get
  // confidences above and below the default.
  insert_raw(1, "'opinion'", "[1,2");
  insert_raw(2, "'fact'", "[1,2]", "4294967296");
  insert_raw(3, "'fact'", "[1,2]", "-1", "0.9");
  insert_raw(4, "'fact'", "[1,2]", "4294967295", "0.1");

  Result<SemanticNode> unknown = get_semantic_node(db(), 1);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(unknown->node_type, SemanticType::kFact);
  EXPECT_EQ(unknown->source_episodes, std::vector<EpisodeId>{});
  EXPECT_EQ(unknown->created_at, 1);
  EXPECT_EQ(unknown->last_corroborated, 2);

  EXPECT_EQ(error_message(get_semantic_node(db(), 2)), "database error in : Integer 4294967296 out of range at index 7");
  EXPECT_EQ(error_message(get_semantic_node(db(), 3)), "database error in : Integer -1 out of range at index 7");
  // Exactly 4294967295 still fits in the counter.
  EXPECT_EQ(get_semantic_node(db(), 4)->corroboration_count, 4294967295u);
  // The fact list skips the unreadable rows; the unknown type is not a fact there.
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kFact, 10)), std::vector<NodeId>{4});
}

// --- Listing and counting ----------------------------------------------------------

TEST_F(SemanticTest, FindByTypeIsMostConfidentFirstUpToTheLimit) {
  const NodeId high = add("high", SemanticType::kFact, 0.9f);
  add("low", SemanticType::kFact, 0.5f);
  const NodeId middle = add("middle", SemanticType::kFact, 0.7f);
  const NodeId event = add("event", SemanticType::kEvent, 1.0f);
  // Ordered by confidence descending: 0.9 and 0.7 fill the limit of two, and 0.5 is cut off.
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kFact, 2)), (std::vector<NodeId>{high, middle}));
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kEvent, 10)), std::vector<NodeId>{event});
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kConcept, 10)), std::vector<NodeId>{});
  // A limit of zero returns nothing rather than meaning "no limit".
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kFact, 0)), std::vector<NodeId>{});
}

// A superseded node is out of every count and listing, yet readable by id.
// A confidence floor selects exactly the rows whose confidence, read as a
// float, is at least the floor, whatever double a row holds: doubles on
// either side of each rounding boundary, ties included.
TEST_F(SemanticTest, ConfidenceFloorComparesAsTheFloatsReadBack) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The floors include signed zero, the float extremes, the smallest subnormal and both
  // infinities.
  const float floors[] = {0.6f, 0.3f, 0.0f, -0.0f, 1.0f, std::nextafter(1.0f, 2.0f), std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), kInf, -kInf};
  for (const float floor : floors) {
    SCOPED_TRACE(floor);
    // Ids restart at 1 for each floor, so the table is emptied first.
    exec("DELETE FROM semantic_nodes");
    // Doubles around the floor and around the midpoint below it.
    const double below = std::nextafter(floor, -kInf);
    // For floor 1.0f: below is 1 - 2^-24 and middle is 1 - 2^-25, an exact tie between two floats.
    // Ties round to even, so middle reads back as 1.0f and is expected to pass the floor. The
    // neighbours added next land on either side of that tie.
    const double middle = std::isinf(below) || std::isinf(floor) ? double{floor} : below + (double{floor} - below) / 2;
    std::vector<double> values = {below, middle, std::nextafter(middle, -1e300), std::nextafter(middle, 1e300),
                                  double{floor}, 0.6, 0.3};
    std::vector<NodeId> expected;
    NodeId id = 0;
    for (const double value : values) {
      // Infinities and NaN are not inserted as confidences; they arise only from the infinite
      // floors.
      if (std::isinf(value) || std::isnan(value)) continue;
      ++id;
      ASSERT_TRUE(db().execute("INSERT INTO semantic_nodes (id, content, node_type, confidence, created_at, "
                               "last_corroborated) VALUES (?1, 'n', 'fact', ?2, 1, 1)",
                               id, value));
      // The expected set uses the same float conversion the store applies when it reads a row
      // back.
      if (static_cast<float>(value) >= floor) expected.push_back(id);
    }
    NodeSelection selection;
    selection.min_confidence = floor;
    std::vector<NodeId> found = ids_of(find_nodes(db(), selection));
    // Sorted because only membership is being tested here, not the listing order.
    std::ranges::sort(found);
    EXPECT_EQ(found, expected);
  }
}

TEST_F(SemanticTest, SupersededNodeIsOnlyReadableById) {
  const NodeId old_fact = add("old", SemanticType::kFact, 0.9f);
  const NodeId new_fact = add("new", SemanticType::kFact, 0.8f);
  const NodeId old_event = add("old event", SemanticType::kEvent);
  // Both the old fact and the old event now point at new_fact.
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(new_fact) + " WHERE id IN (" +
       std::to_string(old_fact) + ", " + std::to_string(old_event) + ")");

  EXPECT_EQ(count_nodes(db()).value_or(0), 1u);
  // The event type has no entry at all rather than a zero count, since its only node is
  // superseded.
  EXPECT_EQ(count_nodes_by_type(db()).value_or(SemanticTypeCounts{}),
            (SemanticTypeCounts{{SemanticType::kFact, 1}}));
  EXPECT_EQ(ids_of(find_by_type(db(), SemanticType::kFact, 10)), std::vector<NodeId>{new_fact});
  Result<SemanticNode> old = get_semantic_node(db(), old_fact);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->content, "old");
}

TEST_F(SemanticTest, BreakdownCountsKnownTypesOnly) {
  // An empty table gives an empty breakdown; the default is non-empty, so an error cannot pass.
  EXPECT_EQ(count_nodes_by_type(db()).value_or(SemanticTypeCounts{{SemanticType::kFact, 9}}), SemanticTypeCounts{});
  add("a", SemanticType::kFact);
  add("b", SemanticType::kFact);
  add("c", SemanticType::kConcept);
  // 'opinion' and 'Fact' (differing only in case) count toward the total of five but appear under
  // no type in the breakdown.
  insert_raw(100, "'opinion'");
  insert_raw(101, "'Fact'");
  EXPECT_EQ(count_nodes(db()).value_or(0), 5u);
  EXPECT_EQ(count_nodes_by_type(db()).value_or(SemanticTypeCounts{}),
            (SemanticTypeCounts{{SemanticType::kFact, 2}, {SemanticType::kConcept, 1}}));
}

// Unlike the lists, the breakdown reports a row it cannot read.
TEST_F(SemanticTest, BreakdownFailsOnAnUnreadableType) {
  add("a", SemanticType::kFact);
  // A blob in node_type cannot be read as text.
  insert_raw(100, "x'00'");
  EXPECT_EQ(error_message(count_nodes_by_type(db())),
            "database error in : Invalid column type Blob at index: 0, name: node_type");
}

// --- Deleting --------------------------------------------------------------------------

// Episode 1 shares the node's id; only rows of kind "semantic" may go.
TEST_F(SemanticTest, DeleteRemovesEverythingHangingOnTheNode) {
  const NodeId id = add("doomed", SemanticType::kFact, 0.5f, {}, Embedding{1.0f});
  const NodeId other = add("other", SemanticType::kFact, 0.5f, {}, Embedding{1.0f});
  ASSERT_EQ(id, 1);
  // A strength row for node 1, alongside the embedding the store already wrote.
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('semantic', 1, 1)");
  hang_on("episode", 1, "semantic", other);
  // Two links with episode 1, a self-link, and one from `other`. rows_naming counts the self-link
  // once, because its condition is an OR.
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('semantic', 1, 'episode', 1, 'topical', 1, 1), ('episode', 1, 'semantic', 1, 'entity', 1, 1), "
       "('semantic', 1, 'semantic', 1, 'causal', 1, 1), ('semantic', " + std::to_string(other) +
       ", 'semantic', 1, 'entity', 1, 1)");
  // The embedding, the strength, and four links.
  ASSERT_EQ(rows_naming("semantic", 1), 1 + 1 + 4);

  ASSERT_TRUE(delete_node(db(), id).has_value());
  EXPECT_EQ(rows_naming("semantic", 1), 0);
  EXPECT_EQ(get_semantic_node(db(), id).error().kind(), TarnuError::Kind::kNotFound);
  EXPECT_TRUE(get_semantic_node(db(), other).has_value());
  EXPECT_EQ(rows_naming("episode", 1), 4);   // its embedding, strength and the two links with `other`
  EXPECT_EQ(rows_naming("semantic", other), 3);  // its embedding and those two links
  // Checks the tombstone's reason, and that its deletion time falls within the last few seconds.
  EXPECT_EQ(tombstones("node_type = 'semantic' AND node_id = 1 AND reason = 'dedup/transform' AND deleted_at >= " +
                       std::to_string(unix_now() - 5)),
            1);
  EXPECT_EQ(tombstones("1"), 1);
}

TEST_F(SemanticTest, DeletingAMissingNodeStillTombstones) {
  // The absent id is still recorded as deleted, with the same reason as a real deletion.
  ASSERT_TRUE(delete_node(db(), 12).has_value());
  EXPECT_EQ(tombstones("node_type = 'semantic' AND node_id = 12 AND reason = 'dedup/transform'"), 1);
}

// The node row goes first, so a node still referenced fails before anything
// is deleted, with or without a transaction around the call.
TEST_F(SemanticTest, DeletingAPrototypeFailsAndChangesNothing) {
  const NodeId prototype = add("prototype", SemanticType::kConcept, 0.5f, {}, Embedding{1.0f});
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('semantic', " +
       std::to_string(prototype) + ", 1)");
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('semantic', " + std::to_string(prototype) + ", 'episode', 3, 'topical', 1, 1)");
  // The category's prototype_node_id references the node, so deleting the node row trips the
  // foreign key.
  exec("INSERT INTO categories (label, prototype_node_id, created_at, last_updated) VALUES ('drinks', " +
       std::to_string(prototype) + ", 1, 1)");
  constexpr std::string_view kForeignKey = "database error in : FOREIGN KEY constraint failed";

  EXPECT_EQ(error_message(delete_node(db(), prototype)), kForeignKey);
  // Inside a transaction the failure is the same, and the transaction does not stay open
  // afterwards.
  EXPECT_EQ(error_message(transact(db(), [&](Connection& conn) { return delete_node(conn, prototype); })), kForeignKey);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_TRUE(get_semantic_node(db(), prototype).has_value());
  // The embedding, strength and link all survive, so nothing was deleted before the failure.
  EXPECT_EQ(rows_naming("semantic", prototype), 3);
  // No tombstone is written when the deletion fails.
  EXPECT_EQ(tombstones("1"), 0);
}

// Episode 1 and semantic node 1 share an id; only the semantic rows may go.
TEST_F(SemanticTest, DeleteNodesCountsEachRowOnce) {
  const NodeId a = add("a", SemanticType::kFact, 0.5f, {}, Embedding{1.0f});
  const NodeId b = add("b", SemanticType::kFact, 0.5f, {}, Embedding{1.0f});
  const NodeId kept = add("kept", SemanticType::kFact, 0.5f, {}, Embedding{1.0f});
  ASSERT_EQ(a, 1);
  // Episode 1's strength row shares id 1 with node a, but it must survive the deletion.
  exec("INSERT INTO node_strengths (node_type, node_id, last_accessed) VALUES ('semantic', 1, 1), ('semantic', 2, 1), "
       "('semantic', 3, 1), ('episode', 1, 1)");
  exec("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, last_activated) "
       "VALUES ('semantic', 1, 'semantic', 2, 'topical', 1, 1), "  // between two deleted nodes: counted once
       "('semantic', 2, 'semantic', 2, 'causal', 1, 1), "          // to itself
       "('semantic', 3, 'semantic', 1, 'entity', 1, 1), "          // into one
       "('semantic', 2, 'episode', 1, 'topical', 1, 1), "          // out of one
       "('episode', 1, 'semantic', 3, 'topical', 1, 1)");         // survives

  const std::vector<NodeId> ids = {a, b, 404};
  Result<Deletion> deleted = delete_nodes(db(), ids);
  ASSERT_TRUE(deleted.has_value()) << error_message(deleted);
  // Only two node rows exist (404 has none). Four links name a or b, and the link from episode 1
  // to node 3 is not among them. Two strengths go, while episode 1's stays.
  EXPECT_EQ(*deleted, (Deletion{.rows = 2, .embeddings = 2, .links = 4, .strengths = 2}));
  EXPECT_EQ(rows_naming("semantic", a), 0);
  EXPECT_EQ(rows_naming("semantic", b), 0);
  EXPECT_EQ(rows_naming("semantic", kept), 3);   // its embedding, strength and link from episode 1
  EXPECT_EQ(rows_naming("episode", 1), 2);       // its strength row and that link
  // Every requested id is tombstoned, including 404, which never had a row.
  EXPECT_EQ(tombstones("reason = 'dedup/transform' AND node_type = 'semantic' AND node_id IN (1, 2, 404)"), 3);
  EXPECT_EQ(tombstones("1"), 3);

  // An empty id list deletes nothing and writes no tombstone.
  Result<Deletion> nothing = delete_nodes(db(), {});
  ASSERT_TRUE(nothing.has_value()) << error_message(nothing);
  EXPECT_EQ(*nothing, Deletion{});
  EXPECT_EQ(tombstones("1"), 3);
}

}  // namespace
}  // namespace tarnu
