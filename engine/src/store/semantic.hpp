// The semantic store: the distilled knowledge of the memory, one row of
// `semantic_nodes` per fact, relationship, event or concept.
//
// A node whose superseded_by is set has been replaced: counts and listings by
// type leave it out, but it can still be read by id. Reading a row: an
// unknown node type reads as a fact, an unreadable source list as the empty
// list, and a corroboration count outside 32 bits makes the row unreadable.
//
// None of these functions opens a transaction; the multi-statement ones are
// atomic only inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/store/deletion.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Inserts the node with created_at = last_corroborated = now, corroboration
// count 1, no category, and stores its embedding, if it has one, under kind
// "semantic" with its embedding_model as the model text. Returns the new id.
// Nothing is validated. A source list that cannot be written as JSON is the
// serialization error and writes nothing; database failures are returned (a
// failing embedding leaves the node row to the caller's transaction).
Result<NodeId> store_semantic_node(Connection& db, const NewSemanticNode& node);

// The node `id`, superseded or not. No such row is the not-found error
// "semantic node {id}"; a row that cannot be read, and any other failure, is
// the database error.
Result<SemanticNode> get_semantic_node(Connection& db, NodeId id);

// At most `limit` live nodes of `type`, highest confidence first. Rows that
// cannot be read are skipped; a failure while stepping ends the list with
// what was read; failures to prepare or bind are returned.
Result<std::vector<SemanticNode>> find_by_type(Connection& db, SemanticType type, std::uint32_t limit);

// What find_nodes selects; every criterion given applies.
struct NodeSelection {
  std::optional<SemanticType> node_type;
  // Nodes at least this confident (a NaN selects every node: compare first).
  std::optional<float> min_confidence;
  // Nodes whose category carries exactly this label; a node without a
  // category, or whose category is gone, is left out.
  std::optional<std::string> category;
  // At most this many of each type, the most confident of it.
  std::optional<std::uint64_t> per_type_limit;
  // At most this many in all.
  std::optional<std::uint64_t> limit;
};

// The live nodes of the four types that `selection` selects, in one
// statement: highest confidence first, equal confidences in the type order
// fact, relationship, event, concept, then by id. Rows that cannot be read
// are skipped; a failure while stepping ends the list with what was read;
// failures to prepare or bind are returned.
Result<std::vector<SemanticNode>> find_nodes(Connection& db, const NodeSelection& selection);

// The number of live nodes.
Result<std::uint64_t> count_nodes(Connection& db);

// Live nodes per type. A type without live nodes has no entry, and rows whose
// type text names no type are not counted at all (they are not folded into
// facts). Unlike the list reads, any failure while reading is returned.
using SemanticTypeCounts = std::unordered_map<SemanticType, std::uint64_t>;
Result<SemanticTypeCounts> count_nodes_by_type(Connection& db);

// Deletes the node and what hangs on it: its row first, then its embedding,
// every link in which it is source or target, and its strength row; then
// writes a tombstone of kind "semantic" with the reason "dedup/transform",
// also when there was no such node. The category's member count is left to
// the category processes.
//
// What the node replaced, or what replaced it, is settled first
// (forget_supersessions): no conflict and no superseded_by names it after.
// A node that a category still takes as prototype fails the first step with
// the foreign-key database error, and nothing is deleted. Any later failure is returned and
// leaves the earlier steps to the caller's transaction.
Status delete_node(Connection& db, NodeId id);

// delete_node for many nodes at once (delete_nodes_with_cascade over the
// semantic nodes), with the counts of what went. The same foreign-key rule
// holds: callers hand over prototypes first and run this inside transact.
Result<Deletion> delete_nodes(Connection& db, std::span<const NodeId> ids);

// Deletes `duplicate`, merged into `keeper` by transformation: what the
// duplicate had replaced is handed to the keeper (forget_supersessions).
Result<Deletion> merge_away_node(Connection& db, NodeId duplicate, NodeId keeper);

// The history of the node `id`: every node whose chain of replacements ends
// at it, farthest first, then the node itself last. Empty when there is no
// such node. Rows that cannot be read fail the call.
Result<std::vector<SemanticNode>> supersession_history(Connection& db, NodeId id);

}  // namespace tarnu
