/*
 * Stores the categories that group semantic nodes and keeps each node's membership in two places,
 * semantic_nodes.category_id and a pair of member_of links, with member_count on the category row.
 * Every read selects the same nine columns in the same order and hands each row to read_category.
 * assign_node_to_category reads the node's current category first, so it can undo the old
 * membership before recording the new one. hand_over_prototypes reuses dissolve_category for
 * categories that have no member left to serve as prototype, and recount_members rebuilds a count
 * from the category_id column alone.
 */
#include "engine/src/store/categories.hpp"

#include <string>

#include "engine/src/clock.hpp"
#include "engine/src/graph/links.hpp"
#include "engine/src/columns.hpp"
#include "engine/src/store/embeddings.hpp"

namespace tarnu {
namespace {

// Forward weight of each of the two member_of links of a membership.
constexpr float kMemberOfWeight = 0.3f;

// Reads one row of "SELECT id, label, prototype_node_id, member_count,
// centroid_embedding, created_at, last_updated, stability, parent_id ...".
// The centroid is decoded straight from the statement's buffer.
Result<Category> read_category(const Row& row) {
  Category category;
  std::optional<BlobView> centroid;
  // The arguments follow the column order of the SELECT lists below. Reordering either side
  // without the other would misread every row.
  TARNU_TRY(row.read_all(category.id, category.label, category.prototype_node, category.member_count, centroid,
                         category.created_at, category.last_updated, category.stability, category.parent_id));
  // A NULL centroid column leaves category.centroid as default-constructed rather than holding an
  // empty embedding.
  if (centroid.has_value()) category.centroid = decode_embedding(*centroid);
  return category;
}

// The node's category_id: absent for a node without a category, and the
// outer absent for a node that does not exist.
Result<std::optional<std::optional<std::int64_t>>> read_node_category_id(Connection& db, NodeId node_id) {
  return db.query_optional(
      "SELECT category_id FROM semantic_nodes WHERE id = ?1",
      [](const Row& row) { return row.get<std::optional<std::int64_t>>(0); }, node_id);
}

}  // namespace

Result<std::int64_t> store_category(Connection& db, std::string_view label, NodeId prototype_node_id,
                                    std::optional<std::span<const float>> centroid,
                                    std::optional<std::int64_t> parent_id) {
  std::optional<Blob> centroid_bytes;
  if (centroid.has_value()) centroid_bytes = encode_embedding(*centroid);
  // One timestamp feeds both created_at and last_updated, so a new row has them equal.
  const std::int64_t now = unix_now();
  return db.insert(
      "INSERT INTO categories (label, prototype_node_id, centroid_embedding, created_at, last_updated, parent_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      label, prototype_node_id, centroid_bytes, now, now, parent_id);
}

Result<Category> get_category(Connection& db, std::int64_t id) {
  return found_by_id(db.query_optional(
                         "SELECT id, label, prototype_node_id, member_count, centroid_embedding, created_at, "
                         "last_updated, stability, parent_id FROM categories WHERE id = ?1",
                         read_category, id),
                     "category", id);
}

Result<std::vector<Category>> list_categories(Connection& db, std::optional<float> min_stability) {
  // Without a threshold the WHERE clause is left out entirely rather than bound to a sentinel
  // value.
  if (!min_stability.has_value()) {
    return db.query_rows(
        "SELECT id, label, prototype_node_id, member_count, centroid_embedding, created_at, last_updated, "
        "stability, parent_id FROM categories ORDER BY stability DESC, member_count DESC",
        read_category);
  }
  return db.query_rows(
      "SELECT id, label, prototype_node_id, member_count, centroid_embedding, created_at, last_updated, "
      "stability, parent_id FROM categories WHERE stability >= ?1 ORDER BY stability DESC, member_count DESC",
      read_category, *min_stability);
}

Result<std::vector<Category>> get_subcategories(Connection& db, std::int64_t parent_id) {
  return db.query_rows(
      "SELECT id, label, prototype_node_id, member_count, centroid_embedding, created_at, last_updated, "
      "stability, parent_id FROM categories WHERE parent_id = ?1 ORDER BY member_count DESC",
      read_category, parent_id);
}

Status update_centroid(Connection& db, std::int64_t id, std::span<const float> centroid) {
  const Blob bytes = encode_embedding(centroid);
  TARNU_TRY(db.execute("UPDATE categories SET centroid_embedding = ?1, last_updated = ?2 WHERE id = ?3", bytes,
                       unix_now(), id));
  return ok();
}

Result<std::uint64_t> count_categories(Connection& db) {
  return db.query_count("SELECT count(*) FROM categories");
}

Result<std::optional<Category>> get_node_category(Connection& db, NodeId node_id) {
  TARNU_ASSIGN_OR_RETURN(const std::optional<std::optional<std::int64_t>> category_id,
                         read_node_category_id(db, node_id));
  // The double dereference below is reached only when both layers are present: the node row exists
  // and its category_id is not NULL.
  if (!category_id.has_value() || !category_id->has_value()) return std::optional<Category>();
  TARNU_ASSIGN_OR_RETURN(Category category, get_category(db, **category_id));
  return std::optional<Category>(std::move(category));
}

Status assign_node_to_category(Connection& db, NodeId node_id, std::int64_t category_id) {
  const std::int64_t now = unix_now();
  // Whatever keeps the current category from being read counts as having
  // none: the node simply joins the target.
  std::optional<std::int64_t> current;
  if (auto read = read_node_category_id(db, node_id); read.has_value() && read->has_value()) current = **read;

  // If the node is already in the target, say 4 assigned to 4, the counts and the old links are
  // left alone. Execution still falls through to the link creation below.
  if (current != category_id) {
    if (current.has_value()) {
      TARNU_TRY(db.execute(
          "DELETE FROM links WHERE link_type = 'member_of' AND ((source_type = 'semantic' AND source_id = ?1 "
          "AND target_type = 'category' AND target_id = ?2) OR (source_type = 'category' AND source_id = ?2 "
          "AND target_type = 'semantic' AND target_id = ?1))",
          node_id, *current));
      // MAX(0, …) stops a count that has drifted below the real membership from going negative.
      TARNU_TRY(db.execute("UPDATE categories SET member_count = MAX(0, member_count - 1) WHERE id = ?1", *current));
    }
    TARNU_TRY(db.execute("UPDATE semantic_nodes SET category_id = ?1 WHERE id = ?2", category_id, node_id));
    TARNU_TRY(db.execute("UPDATE categories SET member_count = member_count + 1, last_updated = ?2 WHERE id = ?1",
                         category_id, now));
  }

  // This runs even when the membership did not change, so a pair of links lost earlier is
  // recreated; create_link leaves existing ones as they are.
  const NodeRef node{NodeKind::kSemantic, node_id};
  const NodeRef category{NodeKind::kCategory, category_id};
  TARNU_TRY(create_link(db, node, category, kMemberOfWeight, LinkType::kMemberOf));
  TARNU_TRY(create_link(db, category, node, kMemberOfWeight, LinkType::kMemberOf));
  return ok();
}

Result<std::uint32_t> dissolve_category(Connection& db, std::int64_t id) {
  // The children first: the parent's row cannot go while they name it.
  TARNU_TRY(db.execute("UPDATE categories SET parent_id = NULL WHERE parent_id = ?1", id));
  // Members are detached before the row is deleted, so no category_id is left naming a missing
  // category.
  TARNU_TRY(db.execute("UPDATE semantic_nodes SET category_id = NULL WHERE category_id = ?1", id));
  // The value returned by execute, the number of rows deleted, becomes the function's result.
  TARNU_ASSIGN_OR_RETURN(const int links,
                         db.execute("DELETE FROM links WHERE link_type = 'member_of' AND ((source_type = 'category' "
                                    "AND source_id = ?1) OR (target_type = 'category' AND target_id = ?1))",
                                    id));
  // The row goes last, after every reference to it from parents' children, members and links has
  // been cleared.
  TARNU_TRY(db.execute("DELETE FROM categories WHERE id = ?1", id));
  return static_cast<std::uint32_t>(links);
}

Result<PrototypeHandover> hand_over_prototypes(Connection& db, std::span<const NodeId> leaving) {
  PrototypeHandover handover;
  if (leaving.empty()) return handover;
  // The leaving ids travel as one JSON array, so each statement's text is
  // fixed and stays in the cache whatever their number.
  TARNU_ASSIGN_OR_RETURN(const std::string leaving_json, to_json(leaving));
  // The affected ids are collected before anything changes, so dissolving one category does not
  // change which others are visited.
  TARNU_ASSIGN_OR_RETURN(
      const std::vector<std::int64_t> affected,
      db.query_all("SELECT id FROM categories WHERE prototype_node_id IN (SELECT value FROM json_each(?1)) "
                    "ORDER BY id",
                    [](const Row& row) { return row.get<std::int64_t>(0); }, leaving_json));
  for (const std::int64_t category : affected) {
    TARNU_ASSIGN_OR_RETURN(
        const std::optional<NodeId> successor,
        db.query_optional("SELECT id FROM semantic_nodes WHERE category_id = ?1 "
                          "AND id NOT IN (SELECT value FROM json_each(?2)) "
                          "ORDER BY corroboration_count DESC, id LIMIT 1",
                          [](const Row& row) { return row.get<NodeId>(0); }, category, leaving_json));
    if (successor.has_value()) {
      TARNU_TRY(db.execute("UPDATE categories SET prototype_node_id = ?2 WHERE id = ?1", category, *successor));
      ++handover.reassigned;
    } else {
      // No remaining member means no valid prototype, so the category is dissolved and its deleted
      // links are added to the tally.
      TARNU_ASSIGN_OR_RETURN(const std::uint32_t links, dissolve_category(db, category));
      handover.links_deleted += links;
      ++handover.dissolved;
    }
  }
  return handover;
}

Status recount_members(Connection& db, std::int64_t id) {
  // ?1 is bound once and used twice, both to count the members and to pick the row to update.
  TARNU_TRY(db.execute(
      "UPDATE categories SET member_count = (SELECT COUNT(*) FROM semantic_nodes WHERE category_id = ?1) WHERE id = ?1",
      id));
  return ok();
}

Result<std::vector<NodeId>> get_uncategorized_node_ids(Connection& db) {
  // Without an ORDER BY, the order is whatever the database produces.
  return db.query_rows("SELECT id FROM semantic_nodes WHERE category_id IS NULL",
                       [](const Row& row) { return row.get<NodeId>(0); });
}

}  // namespace tarnu
