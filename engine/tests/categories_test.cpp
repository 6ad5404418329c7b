/*
 * Exercises the category store against a real database: creating categories with an optional
 * centroid and parent, reading them singly or in lists, assigning semantic nodes, dissolving
 * categories, handing prototypes over and recounting members. CategoriesTest builds on StoreTest
 * and adds helpers that write semantic nodes straight into SQL, store and read categories, and
 * count member_of links in both directions. SetUp creates one node, prototype_, before any test
 * body runs. Every category made through category() uses prototype_ as its prototype, so that node
 * must exist first or the foreign key rejects the category.
 */
#include "engine/src/store/categories.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/graph/links.hpp"
#include "engine/tests/store_fixture.hpp"

namespace tarnu {
namespace {

// Helpers that fail record the failure through EXPECT and return a fallback value such as -1, an
// empty Category or an empty list. The test then goes on, and its later checks fail too rather
// than crash.
class CategoriesTest : public StoreTest {
 protected:
  // A semantic node written directly, so these tests do not lean on the
  // semantic store.
  NodeId node() {
    // Each call adds a new row with fixed placeholder values. Its id is taken from
    // last_insert_rowid, so no other insert may run between the two lines.
    exec("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) VALUES ('n', 'fact', 0, 0)");
    return db().last_insert_rowid();
  }

  // With no parent given the category is a root. Any failure returns -1, and reads of -1 then fail
  // with a not-found error.
  std::int64_t category(std::string_view label, std::optional<std::int64_t> parent = std::nullopt) {
    Result<std::int64_t> id = store_category(db(), label, prototype_, std::nullopt, parent);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(-1);
  }

  // Expects the category to exist. On failure a default Category comes back, so field comparisons
  // fail instead of reading an empty Result.
  Category read(std::int64_t id) {
    Result<Category> got = get_category(db(), id);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(Category{});
  }

  // Keeps the order the store returned, because the tests compare ordered vectors to check how
  // lists are sorted.
  std::vector<std::string> labels(const Result<std::vector<Category>>& listed) {
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> out;
    if (listed.has_value()) {
      for (const Category& c : *listed) out.push_back(c.label);
    }
    return out;
  }

  // The member_of links between a node and a category, both directions.
  std::int64_t member_links(NodeId node_id, std::int64_t category_id) {
    // A node properly assigned to a category gives 2 here, one link each way, and a node that has
    // left the category gives 0. Links of other types are not counted.
    return scalar("SELECT count(*) FROM links WHERE link_type = 'member_of' AND ((source_type = 'semantic' AND "
                  "source_id = " + std::to_string(node_id) + " AND target_type = 'category' AND target_id = " +
                  std::to_string(category_id) + ") OR (source_type = 'category' AND source_id = " +
                  std::to_string(category_id) + " AND target_type = 'semantic' AND target_id = " +
                  std::to_string(node_id) + "))");
  }

  // The base SetUp must run first so the database exists before the prototype row is inserted.
  void SetUp() override {
    StoreTest::SetUp();
    prototype_ = node();
  }

  // Stays 0 until SetUp replaces it with the id of a real row.
  NodeId prototype_ = 0;
};

TEST_F(CategoriesTest, NewCategoryStartsEmptyAndUnstable) {
  // Taken before the insert so created_at can be bounded on both sides by the clock.
  const std::int64_t before = unix_now();
  Result<std::int64_t> id = store_category(db(), "pets", prototype_, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  const Category c = read(*id);
  EXPECT_EQ(c.id, *id);
  EXPECT_EQ(c.label, "pets");
  EXPECT_EQ(c.prototype_node, prototype_);
  EXPECT_EQ(c.member_count, 0u);
  EXPECT_FALSE(c.centroid.has_value());
  EXPECT_EQ(c.stability, 0.0f);
  EXPECT_FALSE(c.parent_id.has_value());
  EXPECT_EQ(c.created_at, c.last_updated);
  EXPECT_GE(c.created_at, before);
  EXPECT_LE(c.created_at, unix_now());
  // The prototype does not become a member.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE category_id IS NOT NULL"), 0);
  // The fallback of 9 makes a failed count fail this check instead of passing as 0.
  EXPECT_EQ(count_links(db()).value_or(9), 0u);

  // Uses the first category as the parent, which gives count_categories two rows.
  const std::int64_t child = category("cats", *id);
  EXPECT_EQ(read(child).parent_id, std::optional<std::int64_t>(*id));
  EXPECT_EQ(count_categories(db()).value_or(0), 2u);
}

TEST_F(CategoriesTest, CentroidIsStoredAsLittleEndianFloatsAndReadsBackEqual) {
  const std::vector<float> centroid = {0.1f, -2.5f, 3e-7f};
  Result<std::int64_t> id = store_category(db(), "c", prototype_, centroid, std::nullopt);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Three four-byte floats make 12 bytes.
  EXPECT_EQ(scalar("SELECT length(centroid_embedding) FROM categories"), 12);
  // -2.5f is 0xC0200000, stored low byte first.
  EXPECT_EQ(scalar("SELECT hex(substr(centroid_embedding, 5, 4)) = '000020C0' FROM categories"), 1);
  EXPECT_EQ(read(*id).centroid, std::optional<Embedding>(centroid));

  // Trailing bytes short of a whole float are dropped.
  exec("UPDATE categories SET centroid_embedding = X'0000803F0000004000FF'");
  // The blob is ten bytes: two whole four-byte floats, which read back as shown, and two leftover
  // bytes that are ignored.
  EXPECT_EQ(read(*id).centroid, std::optional<Embedding>(Embedding{1.0f, 2.0f}));

  // An empty centroid is an empty blob, not NULL.
  ASSERT_TRUE(store_category(db(), "empty", prototype_, std::vector<float>{}, std::nullopt).has_value());
  EXPECT_EQ(scalar("SELECT typeof(centroid_embedding) = 'blob' FROM categories WHERE label = 'empty'"), 1);
  // The result of store_category was not kept, so the new row's id comes from last_insert_rowid.
  EXPECT_EQ(read(db().last_insert_rowid()).centroid, std::optional<Embedding>(Embedding{}));
}

TEST_F(CategoriesTest, StoreCategoryReturnsForeignKeyFailures) {
  EXPECT_EQ(error_message(store_category(db(), "x", prototype_ + 100, std::nullopt, std::nullopt)), "database error in : FOREIGN KEY constraint failed");
  EXPECT_EQ(error_message(store_category(db(), "x", prototype_, std::nullopt, 77)), "database error in : FOREIGN KEY constraint failed");
  // Neither failed insert left a row behind.
  EXPECT_EQ(count_categories(db()).value_or(9), 0u);
}

TEST_F(CategoriesTest, MissingCategoryIsNotFound) {
  // A negative id gives the same not-found message as any other missing id.
  EXPECT_EQ(error_message(get_category(db(), 5)), "not found: category 5");
  EXPECT_EQ(error_message(get_category(db(), -1)), "not found: category -1");
}

// A row made unreadable by one stored value.
struct BrokenRow {
  const char* change;   // an UPDATE applied to the row
  const char* message;  // what get_category returns for it

  // Prints only the UPDATE, so a failing parameter is shown by the change it made.
  friend void PrintTo(const BrokenRow& c, std::ostream* os) { *os << c.change; }
};

class UnreadableCategoryTest : public CategoriesTest, public testing::WithParamInterface<BrokenRow> {};

// A row that cannot be decoded makes get_category fail, while the list queries skip that row and
// still return the readable ones.
TEST_P(UnreadableCategoryTest, SingleReadFailsAndListsSkipIt) {
  const std::int64_t parent = category("parent");
  const std::int64_t good = category("good", parent);
  const std::int64_t broken = category("broken", parent);
  // The stabilities are all equal, so these counts fix the list order: parent with 2 comes before
  // good with 1.
  exec("UPDATE categories SET member_count = 2 WHERE label = 'parent';"
       "UPDATE categories SET member_count = 1 WHERE label = 'good';");
  // The change applies only to the broken row, which leaves parent and good readable.
  exec(std::string(GetParam().change) + " WHERE id = " + std::to_string(broken));

  EXPECT_EQ(error_message(get_category(db(), broken)), GetParam().message);
  EXPECT_EQ(read(good).label, "good");
  EXPECT_EQ(labels(list_categories(db(), std::nullopt)), (std::vector<std::string>{"parent", "good"}));
  EXPECT_EQ(labels(list_categories(db(), 0.0f)), (std::vector<std::string>{"parent", "good"}));
  EXPECT_EQ(labels(get_subcategories(db(), parent)), (std::vector<std::string>{"good"}));
}

// Each case breaks one column: a NULL prototype, a member_count just above the 32-bit unsigned
// range, a negative member_count, and a text centroid. Each message names the column index that
// failed.
INSTANTIATE_TEST_SUITE_P(
    Columns, UnreadableCategoryTest,
    testing::Values(
        BrokenRow{"UPDATE categories SET prototype_node_id = NULL",
                  "database error in : Invalid column type Null at index: 2, name: prototype_node_id"},
        BrokenRow{"UPDATE categories SET member_count = 4294967296",
                  "database error in : Integer 4294967296 out of range at index 3"},
        BrokenRow{"UPDATE categories SET member_count = -1",
                  "database error in : Integer -1 out of range at index 3"},
        BrokenRow{"UPDATE categories SET centroid_embedding = 'not a blob'",
                  "database error in : Invalid column type Text at index: 4, name: centroid_embedding"}));

TEST_F(CategoriesTest, LargestMemberCountIsReadable) {
  const std::int64_t id = category("full");
  // 4294967295 is the largest 32-bit unsigned value. One more is the out-of-range case above.
  exec("UPDATE categories SET member_count = 4294967295");
  EXPECT_EQ(read(id).member_count, 4294967295u);
}

// Lists sort by stability from highest to lowest, and among equal stability by member_count from
// largest to smallest. An optional minimum stability filters the rows.
TEST_F(CategoriesTest, ListIsMostStableFirstThenLargest) {
  category("low");
  category("half small");
  category("high");
  category("half large");
  category("tenth");
  exec("UPDATE categories SET stability = 0.2 WHERE label = 'low';"
       "UPDATE categories SET stability = 0.5, member_count = 1 WHERE label = 'half small';"
       "UPDATE categories SET stability = 0.9 WHERE label = 'high';"
       "UPDATE categories SET stability = 0.5, member_count = 4 WHERE label = 'half large';"
       "UPDATE categories SET stability = 0.1 WHERE label = 'tenth';");

  // The two 0.5 rows are ordered by member_count, so 4 comes before 1.
  EXPECT_EQ(labels(list_categories(db(), std::nullopt)),
            (std::vector<std::string>{"high", "half large", "half small", "low", "tenth"}));
  // The minimum is inclusive.
  EXPECT_EQ(labels(list_categories(db(), 0.5f)), (std::vector<std::string>{"high", "half large", "half small"}));
  // 0.1f arrives as 0.10000000149011612, above the stored double 0.1.
  EXPECT_EQ(labels(list_categories(db(), 0.1f)),
            (std::vector<std::string>{"high", "half large", "half small", "low"}));
  // The stored value now equals the widened float, and because the minimum is inclusive the row is
  // admitted, giving five.
  exec("UPDATE categories SET stability = 0.10000000149011612 WHERE label = 'tenth'");
  EXPECT_EQ(labels(list_categories(db(), 0.1f)).size(), 5u);
  // A minimum above every stored stability returns an empty list, not an error.
  EXPECT_TRUE(labels(list_categories(db(), 0.95f)).empty());

  const Result<std::vector<Category>> all = list_categories(db(), std::nullopt);
  ASSERT_TRUE(all.has_value());
  // The stored double 0.9 reads back as the float 0.9f.
  EXPECT_EQ((*all)[0].stability, 0.9f);
  EXPECT_EQ((*all)[1].member_count, 4u);
}

// Only direct children are returned, largest member_count first. Grandchildren and other roots are
// left out.
TEST_F(CategoriesTest, SubcategoriesAreDirectChildrenLargestFirst) {
  const std::int64_t root = category("root");
  const std::int64_t small = category("small", root);
  category("large", root);
  category("grandchild", small);
  category("other root");
  exec("UPDATE categories SET member_count = 9 WHERE label = 'large';"
       "UPDATE categories SET member_count = 2 WHERE label = 'small';");

  EXPECT_EQ(labels(get_subcategories(db(), root)), (std::vector<std::string>{"large", "small"}));
  EXPECT_EQ(labels(get_subcategories(db(), small)), (std::vector<std::string>{"grandchild"}));
  // A parent id with no row gives an empty list rather than an error.
  EXPECT_TRUE(labels(get_subcategories(db(), small + 100)).empty());
}

TEST_F(CategoriesTest, UpdateCentroidReplacesItAndStampsTheCategory) {
  const std::int64_t id = category("c");
  const std::int64_t other = category("other");
  // Zeroing the stamps makes the new stamp visible and shows that the other category is left
  // alone.
  exec("UPDATE categories SET last_updated = 0");
  const std::int64_t before = unix_now();

  ASSERT_TRUE(update_centroid(db(), id, std::vector<float>{1.5f, -1.0f}).has_value());
  const Category c = read(id);
  EXPECT_EQ(c.centroid, std::optional<Embedding>(Embedding{1.5f, -1.0f}));
  EXPECT_GE(c.last_updated, before);
  EXPECT_LE(c.last_updated, unix_now());
  EXPECT_EQ(read(other).last_updated, 0);
  EXPECT_FALSE(read(other).centroid.has_value());

  // The replacement may have a different length. The old two values do not survive.
  ASSERT_TRUE(update_centroid(db(), id, std::vector<float>{4.0f}).has_value());
  EXPECT_EQ(read(id).centroid, std::optional<Embedding>(Embedding{4.0f}));

  // No such category: nothing happens, and that is no error.
  EXPECT_TRUE(update_centroid(db(), other + 100, std::vector<float>{1.0f}).has_value());
  // The update with a missing id created no category.
  EXPECT_EQ(count_categories(db()).value_or(0), 2u);
}

TEST_F(CategoriesTest, AssigningANodeCountsItAndLinksItBothWays) {
  const std::int64_t a = category("a");
  const NodeId n = node();
  // Cleared so the stamp written by the assignment can be seen.
  exec("UPDATE categories SET last_updated = 0");
  const std::int64_t before = unix_now();

  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  const Category c = read(a);
  EXPECT_EQ(c.member_count, 1u);
  EXPECT_GE(c.last_updated, before);
  // The membership is stored on the node row as well as counted on the category.
  EXPECT_EQ(scalar("SELECT category_id FROM semantic_nodes WHERE id = " + std::to_string(n)), a);

  Result<std::vector<Link>> up = get_links_from(db(), {NodeKind::kSemantic, n});
  Result<std::vector<Link>> down = get_links_from(db(), {NodeKind::kCategory, a});
  ASSERT_TRUE(up.has_value() && down.has_value());
  ASSERT_EQ(up->size(), 1u);
  ASSERT_EQ(down->size(), 1u);
  EXPECT_EQ((*up)[0].target, (NodeRef{NodeKind::kCategory, a}));
  EXPECT_EQ((*down)[0].target, (NodeRef{NodeKind::kSemantic, n}));
  EXPECT_LT((*up)[0].id, (*down)[0].id) << "node -> category is created first";
  for (const Link& link : {(*up)[0], (*down)[0]}) {
    EXPECT_EQ(link.link_type, LinkType::kMemberOf);
    // Both links share one weight pair, 0.3 forward and 0.15 backward.
    EXPECT_EQ(link.forward_weight, 0.3f);
    EXPECT_EQ(link.backward_weight, 0.15f);
  }
  // The weight is stored as a float, so read back as a double it is 0.3f widened, not the decimal
  // 0.3.
  EXPECT_EQ(real("SELECT max(forward_weight) FROM links"), 0.30000001192092896);

  Result<std::optional<Category>> of = get_node_category(db(), n);
  ASSERT_TRUE(of.has_value()) << of.error().message();
  ASSERT_TRUE(of->has_value());
  EXPECT_EQ((*of)->id, a);
}

TEST_F(CategoriesTest, AssigningTheSameCategoryAgainChangesNothing) {
  const std::int64_t a = category("a");
  const NodeId n = node();
  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  // Marker values. If the second assignment rewrote the category or its links, these would change.
  exec("UPDATE categories SET last_updated = 3; UPDATE links SET forward_weight = 0.9");

  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  EXPECT_EQ(read(a).member_count, 1u);
  EXPECT_EQ(read(a).last_updated, 3);
  // Still only the two links from the first assignment.
  EXPECT_EQ(count_links(db()).value_or(0), 2u);
  EXPECT_EQ(real("SELECT min(forward_weight) FROM links"), 0.9);

  // A member whose links went missing gets them back.
  exec("DELETE FROM links");
  // The node is already a member, so the count stays 1 while both links are created again.
  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  EXPECT_EQ(member_links(n, a), 2);
  EXPECT_EQ(read(a).member_count, 1u);
}

TEST_F(CategoriesTest, MovingANodeTakesItsMembershipAlong) {
  const std::int64_t a = category("a");
  const std::int64_t b = category("b");
  const NodeId n = node();
  const NodeId other = node();
  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  // A second member of a, so a goes from 2 to 1 when n leaves and not to 0.
  ASSERT_TRUE(assign_node_to_category(db(), other, a).has_value());
  // Links of other types between the node and its old category stay.
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, n}, {NodeKind::kCategory, a}, 0.5f, LinkType::kTopical)
                  .has_value());

  // Moving n to b takes 1 from a, adds 1 to b, and swaps only n's member_of links. The topical
  // link and other's links are kept.
  ASSERT_TRUE(assign_node_to_category(db(), n, b).has_value());
  EXPECT_EQ(read(a).member_count, 1u);
  EXPECT_EQ(read(b).member_count, 1u);
  EXPECT_EQ(member_links(n, a), 0);
  EXPECT_EQ(member_links(n, b), 2);
  EXPECT_EQ(member_links(other, a), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM links WHERE link_type = 'topical'"), 1);
  EXPECT_EQ(scalar("SELECT category_id FROM semantic_nodes WHERE id = " + std::to_string(n)), b);

  // A count already at 0 stays there when a member leaves.
  exec("UPDATE categories SET member_count = 0 WHERE id = " + std::to_string(b));
  // Leaving b with its count at 0 does not underflow, and a rises to 2.
  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  EXPECT_EQ(read(b).member_count, 0u);
  EXPECT_EQ(read(a).member_count, 2u);
}

TEST_F(CategoriesTest, AssigningToAMissingCategoryFailsOnTheForeignKey) {
  const NodeId n = node();
  // 42 names no category. The node's category_id is not set, and no link is left behind.
  EXPECT_EQ(error_message(assign_node_to_category(db(), n, 42)), "database error in : FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE category_id IS NOT NULL"), 0);
  EXPECT_EQ(count_links(db()).value_or(9), 0u);
}

TEST_F(CategoriesTest, NodeCategoryIsAbsentWithoutOne) {
  const NodeId n = node();
  Result<std::optional<Category>> uncategorized = get_node_category(db(), n);
  ASSERT_TRUE(uncategorized.has_value()) << uncategorized.error().message();
  EXPECT_FALSE(uncategorized->has_value());
  // A node id with no row also gives an empty optional, not an error.
  Result<std::optional<Category>> missing = get_node_category(db(), n + 100);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CategoriesTest, NodeCategoryPassesOnTheFailuresOfItsReads) {
  const NodeId n = node();
  // Foreign keys are turned off so a category_id with no matching category can be written.
  exec("PRAGMA foreign_keys = OFF");
  exec("UPDATE semantic_nodes SET category_id = 99 WHERE id = " + std::to_string(n));
  // The dangling id fails on the category read, with that read's not-found message.
  EXPECT_EQ(error_message(get_node_category(db(), n)), "not found: category 99");
  exec("UPDATE semantic_nodes SET category_id = 'none' WHERE id = " + std::to_string(n));
  // A text category_id fails while the node row is being decoded.
  EXPECT_EQ(error_message(get_node_category(db(), n)), "database error in : Invalid column type Text at index: 0, name: category_id");
}

TEST_F(CategoriesTest, UncategorizedNodesAreListedUntilAssigned) {
  const std::int64_t a = category("a");
  const NodeId n = node();
  const NodeId superseded = node();
  exec("UPDATE semantic_nodes SET superseded_by = " + std::to_string(n) + " WHERE id = " +
       std::to_string(superseded));
  // Superseded nodes are listed too, and the ids come back in the order the nodes were created.
  Result<std::vector<NodeId>> ids = get_uncategorized_node_ids(db());
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<NodeId>{prototype_, n, superseded}));

  ASSERT_TRUE(assign_node_to_category(db(), n, a).has_value());
  ids = get_uncategorized_node_ids(db());
  ASSERT_TRUE(ids.has_value());
  // Only the assigned node drops out of the list.
  EXPECT_EQ(*ids, (std::vector<NodeId>{prototype_, superseded}));
}

// --- Dissolving, prototype handover, recounting ---------------------------------------

TEST_F(CategoriesTest, DissolvingFreesMembersAndChildrenAndDeletesMemberLinks) {
  const std::int64_t parent = category("parent");
  const std::int64_t child = category("child", parent);
  const std::int64_t other = category("other");
  const NodeId a = node();
  const NodeId b = node();
  const NodeId c = node();
  ASSERT_TRUE(assign_node_to_category(db(), a, parent).has_value());
  ASSERT_TRUE(assign_node_to_category(db(), b, parent).has_value());
  ASSERT_TRUE(assign_node_to_category(db(), c, other).has_value());
  // Only member_of links go with the category.
  ASSERT_TRUE(create_link(db(), {NodeKind::kSemantic, a}, {NodeKind::kCategory, parent}, 0.5f, LinkType::kTopical)
                  .has_value());

  // a and b each had two member_of links, giving 4. The topical link is not counted and not
  // deleted.
  Result<std::uint32_t> links = dissolve_category(db(), parent);
  ASSERT_TRUE(links.has_value()) << error_message(links);
  EXPECT_EQ(*links, 4u);
  EXPECT_EQ(error_message(get_category(db(), parent)), "not found: category " + std::to_string(parent));
  // The child is not deleted. It becomes a root.
  EXPECT_FALSE(read(child).parent_id.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes WHERE category_id IS NULL AND id IN (" + std::to_string(a) +
                   ", " + std::to_string(b) + ")"),
            2);
  EXPECT_EQ(member_links(c, other), 2);
  EXPECT_EQ(read(other).member_count, 1u);
  // The three links left are c's two member_of links and the topical link.
  EXPECT_EQ(count_links(db()).value_or(0), 3u);

  // Again, and for an id that never was: nothing to do.
  links = dissolve_category(db(), parent);
  ASSERT_TRUE(links.has_value()) << error_message(links);
  EXPECT_EQ(*links, 0u);
  // Only child and other remain.
  EXPECT_EQ(count_categories(db()).value_or(0), 2u);
}

// x: prototype p, members p, a (1 corroboration), b (9, leaving), c and d
// (4 each): c, the first of the best that stay. y: prototype q, its only
// member: dissolved. z: prototype r, no members at all: dissolved. w: not
// concerned.
TEST_F(CategoriesTest, PrototypesPassToTheBestRemainingMemberOrTheCategoryDissolves) {
  const NodeId p = node(), a = node(), b = node(), c = node(), d = node(), q = node(), r = node();
  // Unlike category(), this helper lets each category have its own prototype.
  const auto make = [&](std::string_view label, NodeId prototype) {
    Result<std::int64_t> id = store_category(db(), label, prototype, std::nullopt, std::nullopt);
    EXPECT_TRUE(id.has_value()) << error_message(id);
    return id.value_or(-1);
  };
  const std::int64_t x = make("x", p);
  const std::int64_t y = make("y", q);
  const std::int64_t z = make("z", r);
  const std::int64_t w = make("w", prototype_);
  // p is a member of x as well as its prototype, so it is among the candidates for leaving.
  for (const NodeId member : {p, a, b, c, d}) ASSERT_TRUE(assign_node_to_category(db(), member, x).has_value());
  ASSERT_TRUE(assign_node_to_category(db(), q, y).has_value());
  // w's prototype is a member that is not leaving, so w keeps it.
  ASSERT_TRUE(assign_node_to_category(db(), prototype_, w).has_value());
  // Among the members that stay, c and d tie at 4, above a. c was created first and wins.
  exec("UPDATE semantic_nodes SET corroboration_count = 9 WHERE id = " + std::to_string(b) +
       "; UPDATE semantic_nodes SET corroboration_count = 4 WHERE id IN (" + std::to_string(c) + ", " +
       std::to_string(d) + ")");

  // An empty leaving list changes nothing and reports zero in every count.
  Result<PrototypeHandover> none = hand_over_prototypes(db(), {});
  ASSERT_TRUE(none.has_value()) << error_message(none);
  EXPECT_EQ(none->reassigned + none->dissolved + none->links_deleted, 0u);

  const std::vector<NodeId> leaving = {p, b, q, r};
  Result<PrototypeHandover> handover = hand_over_prototypes(db(), leaving);
  ASSERT_TRUE(handover.has_value()) << error_message(handover);
  EXPECT_EQ(handover->reassigned, 1u);
  EXPECT_EQ(handover->dissolved, 2u);
  // Only y had member_of links, q's two. z had no members and so no links.
  EXPECT_EQ(handover->links_deleted, 2u);
  EXPECT_EQ(read(x).prototype_node, c);
  EXPECT_EQ(read(x).member_count, 5u);  // counts are for the caller to redo
  EXPECT_EQ(read(w).prototype_node, prototype_);
  for (const std::int64_t gone : {y, z}) EXPECT_FALSE(get_category(db(), gone).has_value()) << gone;
  // Seven nodes made here plus prototype_.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_nodes"), 8);  // no node is deleted here
}

TEST_F(CategoriesTest, RecountSetsTheMemberCountToTheMembers) {
  const std::int64_t a = category("a");
  const std::int64_t empty = category("empty");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(assign_node_to_category(db(), node(), a).has_value());
  exec("UPDATE categories SET member_count = 99 WHERE id = " + std::to_string(a) +
       "; UPDATE categories SET member_count = 5 WHERE id = " + std::to_string(empty));
  // 404 names no category, and recounting it is not an error.
  for (const std::int64_t id : {a, empty, std::int64_t{404}}) {
    const Status recounted = recount_members(db(), id);
    EXPECT_TRUE(recounted.has_value()) << id << ": " << error_message(recounted);
  }
  EXPECT_EQ(read(a).member_count, 2u);
  EXPECT_EQ(read(empty).member_count, 0u);
}

}  // namespace
}  // namespace tarnu
