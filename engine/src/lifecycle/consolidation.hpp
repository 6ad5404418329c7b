// Consolidation: turning conversation turns into knowledge. One run hands a
// batch of the oldest unconsolidated episodes to the consolidation provider,
// stores every semantic node it proposes, ties each to the episodes it came
// from with causal links (which is what marks those episodes consolidated),
// gives it its initial strength and files it into an existing category.
//
// Nothing here opens a transaction: the caller runs a whole batch inside one,
// so that any failure leaves no node, link, strength, membership or centroid
// of the run behind and the episodes stay unconsolidated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Fewer unconsolidated episodes than this and a run does nothing.
inline constexpr std::uint32_t kMinConsolidationBatch = 3;
// Weight of the causal link from a new node to each of its source episodes.
inline constexpr float kCausalLinkWeight = 0.7f;
// A node joins the category whose centroid is most similar, from this on.
inline constexpr float kCentroidAssignThreshold = 0.6f;
// Weight asked for the node-to-category member_of link; the link that the
// assignment itself creates (0.3) is already there and stays as it is.
inline constexpr float kMemberLinkWeight = 0.8f;

// One run over at most `batch_size` of the oldest unconsolidated episodes.
// With fewer than kMinConsolidationBatch of them (or a batch size of 0) the
// report is all zeros and the provider is not called. Otherwise the
// provider's nodes are processed in the order given. Returns the report, or
// the first failure (the provider's included) unchanged.
Result<ConsolidationReport> consolidate_batch(Connection& db, ConsolidationProvider& provider,
                                              std::uint32_t batch_size);

// Stores one proposed node with its embedding, its causal links to each of
// its source episodes (ids are not checked), its strength row, and assigns
// it a category: by centroid similarity when it has a non-empty embedding and
// some centroid reaches kCentroidAssignThreshold, otherwise by a strict
// majority of the categories of the semantic nodes its source episodes link
// to. Counts what it did into `report`; the first failure is returned.
Status process_node(Connection& db, const NewSemanticNode& node, ConsolidationReport& report);

// Makes node `node_id` a member of `category` (as read before the call) and,
// when the category has a centroid, moves the centroid to the running mean
// that includes `embedding` over their common length. Returns the category id.
Result<std::optional<std::int64_t>> assign_and_update(Connection& db, NodeId node_id, const Category& category,
                                                      std::span<const float> embedding);

}  // namespace tarnu
