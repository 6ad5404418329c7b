// The association graph's links: directed, typed, weighted edges between any
// two nodes, at most one per (source, target, type). The forward weight is
// the association's strength from source to target: retrieval strengthens it
// and spreading activation follows it. The backward weight starts at half the
// forward weight and afterwards only decays.
//
// None of these functions opens a transaction; the two-statement ones are
// atomic only inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Creates the link source -> target of `type` with `forward_weight` (backward
// half of it, created_at = last_activated = now, count 1) unless one exists,
// which is then left exactly as it was. Returns the link's id either way.
Result<std::int64_t> create_link(Connection& db, NodeRef source, NodeRef target, float forward_weight,
                                 LinkType type);

// The links whose source is `source`, strongest forward weight first. Rows
// that cannot be read are skipped; a failure while stepping ends the list.
Result<std::vector<Link>> get_links_from(Connection& db, NodeRef source);

// The strongest link of the graph.
struct StrongestLink {
  NodeRef source;
  NodeRef target;
  float forward_weight = 0.0f;
};

// The link with the greatest forward weight, or absent for an empty graph.
// Unlike the list reads, a row that cannot be read is an error.
Result<std::optional<StrongestLink>> strongest_link(Connection& db);

// The links of the graph, strongest forward weight first (equal weights in
// id order), from the `limit` strongest rows when a limit is given. Rows that
// cannot be read are skipped (so fewer than `limit` may come back); a failure
// while stepping ends the list.
Result<std::vector<Link>> strongest_links(Connection& db, std::optional<std::uint32_t> limit);

// The Hebbian rule for two results returned together, `a` ranked before `b`:
// the co-retrieval link a -> b moves a tenth of the way from its forward
// weight to 1.0, or is created with forward weight 0.3. Nothing else changes.
Status on_co_retrieval(Connection& db, NodeRef a, NodeRef b);

// The number of links.
Result<std::uint64_t> count_links(Connection& db);

// Reads one row of "SELECT id, source_type, source_id, target_type,
// target_id, forward_weight, backward_weight, link_type, created_at,
// last_activated, activation_count ...". An unknown node kind reads as
// episode 0, an unknown link type as co_retrieval.
Result<Link> map_link(const Row& row);

// Maintenance, run by transformation. decay_links multiplies both weights by
// `factor` in every link with a weight above 0.01 and returns how many
// changed; prune_links deletes the links whose two weights are both below
// `threshold` and returns how many went. Causal links fade but are never
// pruned: a causal link is what marks an episode as consolidated, and losing
// it would hand the episode to the provider a second time.
Result<std::uint32_t> decay_links(Connection& db, float factor);
Result<std::uint32_t> prune_links(Connection& db, float threshold);

}  // namespace tarnu
