// The category store: the emergent categories that group semantic nodes, and
// the membership of a node in one of them. A category has a label, a
// prototype node, an optional centroid (stored as an embedding blob), a
// member count, a stability and an optional parent, so categories form a
// forest. Membership is kept twice, in semantic_nodes.category_id and as a
// pair of member_of links (node -> category, category -> node), and
// assign_node_to_category keeps the two and the member counts in step.
//
// Reading a row: a NULL prototype_node_id, or a member_count outside the
// unsigned 32-bit range, makes the row unreadable; a centroid blob drops 1 to
// 3 trailing bytes. List reads skip unreadable rows and end quietly, with
// what they have, at a failure while stepping; failures to prepare or bind
// are returned.
//
// None of these functions opens a transaction; assign_node_to_category is
// atomic only inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Inserts a category with member_count 0, stability 0.0 and created_at =
// last_updated = now, and returns its new id. The prototype node is not made
// a member. Database failures (a prototype or parent that names no row fails
// the foreign key) are returned.
Result<std::int64_t> store_category(Connection& db, std::string_view label, NodeId prototype_node_id,
                                    std::optional<std::span<const float>> centroid,
                                    std::optional<std::int64_t> parent_id);

// The category `id`. No such row is the not-found error "category {id}"; a
// row that cannot be read, and any other failure, is the database error.
Result<Category> get_category(Connection& db, std::int64_t id);

// Every category (parents and children alike), or those whose stability is
// at least `min_stability` (compared as the float widened to double), most
// stable first and, at equal stability, the larger member count first.
Result<std::vector<Category>> list_categories(Connection& db, std::optional<float> min_stability);

// The direct children of `parent_id`, largest member count first.
Result<std::vector<Category>> get_subcategories(Connection& db, std::int64_t parent_id);

// Replaces the category's centroid and sets last_updated = now. An id without
// a row changes nothing and is no error; database failures are returned.
Status update_centroid(Connection& db, std::int64_t id, std::span<const float> centroid);

// The number of categories.
Result<std::uint64_t> count_categories(Connection& db);

// The category of semantic node `node_id`: absent when the node does not
// exist or belongs to no category. A category id that names no category is
// the not-found error of get_category; other failures are the database error.
Result<std::optional<Category>> get_node_category(Connection& db, NodeId node_id);

// Makes `node_id` a member of `category_id`. If it was a member of another
// category, that one loses a member (never below 0) and the two member_of
// links between it and the node are deleted. The target gains a member and
// last_updated = now, unless the node was already its member. Then the
// member_of links node -> category and category -> node are created with
// forward weight 0.3 (existing ones are left as they are).
//
// No existence check: a node whose current category cannot be read (a
// missing node included) counts as uncategorized. The first failing step is
// returned and the steps before it stay, unless the caller's transaction
// rolls back.
Status assign_node_to_category(Connection& db, NodeId node_id, std::int64_t category_id);

// Dissolves category `id`: the categories whose parent it is lose their
// parent (they stay, as roots), its members become uncategorised, its
// member_of links are deleted, and then its row. Returns the number of links
// deleted. An id without a row deletes nothing and is no error.
Result<std::uint32_t> dissolve_category(Connection& db, std::int64_t id);

// What hand_over_prototypes did.
struct PrototypeHandover {
  std::uint32_t reassigned = 0;     // categories given a new prototype
  std::uint32_t dissolved = 0;      // categories dissolved
  std::uint32_t links_deleted = 0;  // member_of links of the dissolved ones
};

// Prepares the semantic nodes `leaving` for deletion as far as categories go:
// a category may not keep a prototype that is about to disappear (the
// foreign key would refuse the deletion). Each category whose prototype is
// one of them takes as its prototype its member that is not leaving with the
// highest corroboration count, the lowest id among equals; a category with no
// such member is dissolved. Categories are visited by id.
Result<PrototypeHandover> hand_over_prototypes(Connection& db, std::span<const NodeId> leaving);

// Sets the member count of category `id` to the number of nodes whose
// category it is.
Status recount_members(Connection& db, std::int64_t id);

// The ids of the semantic nodes in no category (superseded ones included), in
// the order the database returns them.
Result<std::vector<NodeId>> get_uncategorized_node_ids(Connection& db);

}  // namespace tarnu
