// Spreading activation: the memories associated with a set of starting nodes,
// found by letting activation flow forward along the links, attenuated at
// every hop. It reads the links table and changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Node -> activation level (non-negative; a seed starts at 1.0).
using ActivationMap = std::unordered_map<NodeRef, float>;

// The activation each seed occurrence starts with, and the most any merge may
// leave on a node however many paths reach it.
inline constexpr float kSeedActivation = 1.0f;
inline constexpr float kActivationCeiling = 2.0f;

// Spreads activation from `seeds` (a seed given twice starts at 2.0) for
// `max_depth` rounds. In each round every node whose activation is at least
// `threshold` passes forward_weight x activation x decay along each of its
// outgoing links, strongest first, to the link's target; a spread below a
// tenth of the threshold is dropped, and a node whose links' forward weights
// sum to nothing spreads nothing. All nodes of a round read the activations
// from before it (synchronous update); the increments are then added, each
// total capped at 2.0. Finally every node below `threshold` is removed.
//
// Links are followed forward only and only their forward weight counts. No
// seeds: an empty map, no query run. A failure to read a node's links is the
// database error, and no partial map is returned.
//
// A `co_retrieval` link returned together by fewer than `min_co_retrievals`
// queries (its activation_count) carries nothing: it neither spreads nor
// counts towards its node's total, as if it were absent. Every other link,
// and a co_retrieval link at or past the count, acts as above; a minimum of 0
// (the default) or 1 follows every link.
Result<ActivationMap> spread_activation(Connection& db, std::span<const NodeRef> seeds, std::uint32_t max_depth,
                                        float threshold, float decay, std::uint32_t min_co_retrievals = 0);

}  // namespace tarnu
