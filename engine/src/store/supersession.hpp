// Supersession: knowledge that newer knowledge contradicted and replaced.
//
// A contradiction that consolidation resolves leaves three things behind, all
// written together: a `conflicts` row (node_a the knowledge that was there
// first, node_b the knowledge that came with the batch, status 'resolved',
// resolution 'superseded', winner the newer of the two, detected and resolved
// at the same time), the loser's superseded_by naming the winner, and a
// `supersedes` link from the winner to the loser, so that the graph shows the
// chain. A superseded node is never answered by default and never listed,
// but stays readable by id and in its replacement's history, and its source
// turns stay as they are.
//
// No row may name a deleted node: before semantic nodes are deleted,
// forget_supersessions hands what they replaced on to their own replacement
// (or, for the live end of a chain, lets it become live again) and drops the
// conflicts that name them.
//
// None of these functions opens a transaction.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Weight of the supersedes link from the winner to the loser.
inline constexpr float kSupersedesLinkWeight = 0.5f;

// Records that `winner` replaced `loser`, one of `older` and `newer` each:
// `older` is the knowledge that was stored first (node_a), `newer` the
// knowledge that contradicted it (node_b). `similarity` is the score that
// made them candidates. Database failures are returned.
Status record_supersession(Connection& db, NodeId older, NodeId newer, NodeId winner, double similarity,
                           std::int64_t now);

// Whether `id` names a live node (one not superseded). False when no such
// node exists.
Result<bool> is_live_node(Connection& db, NodeId id);

// The live end of the chain that `id` belongs to: the node itself when it is
// live, else the replacement of its replacement, and so on. Absent when `id`
// names no node, and when the chain is broken or loops (which a store
// written by this engine never holds).
Result<std::optional<NodeId>> live_end_of_chain(Connection& db, NodeId id);

// Prepares the deletion of the semantic nodes `ids`: every node that one of
// them replaced is handed on to the first replacement in its chain that is
// not being deleted (its conflict row is rewritten to name that one, and a
// supersedes link is added), or becomes live again when there is none; then
// every conflict naming one of `ids` goes. With `heir` (a duplicate merged
// into its keeper), what the deleted node replaced goes to the heir instead.
Status forget_supersessions(Connection& db, std::span<const NodeId> ids, std::optional<NodeId> heir = std::nullopt);

}  // namespace tarnu
