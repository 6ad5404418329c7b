// Consolidation: turning conversation turns into knowledge. One run hands a
// batch of the oldest unconsolidated episodes to the consolidation provider,
// stores every semantic node it proposes, ties each to the episodes it came
// from with causal links (which is what marks those episodes consolidated),
// gives it its initial strength and files it into an existing category.
//
// A run is two steps, so that the provider (a language model takes seconds)
// never runs while the write lock is held and other writers wait:
//
//   draft_consolidation   with no transaction open: reads the batch (the
//                         oldest turns neither consolidated nor reviewed) and
//                         asks the provider; writes nothing.
//   apply_consolidation   inside the caller's immediate transaction: checks
//                         the batch again, since another connection may have
//                         consolidated or deleted some of its turns while the
//                         provider worked, and writes what still holds.
//                         The turns of the batch that no node cites are
//                         recorded as reviewed: the provider read them and
//                         found nothing to keep, and they are not offered
//                         again, so such a batch never stalls the turns
//                         behind it.
//
// Neither opens a transaction. Inside one, a failure of apply_consolidation
// leaves no node, link, strength, membership or centroid of the run behind,
// and the episodes stay unconsolidated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/hooks.hpp"
#include "engine/src/lifecycle/contradictions.hpp"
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

// A batch and what the provider made of it, between the two steps of a run.
struct ConsolidationDraft {
  // The episodes handed to the provider, oldest first; empty when the run
  // found fewer than kMinConsolidationBatch (the provider was not called).
  std::vector<EpisodeId> batch;
  // The provider's nodes, in the order given.
  std::vector<NewSemanticNode> nodes;
  // Whether the turns of the batch that no node cites are recorded as
  // reviewed: false when the provider was the stand-in, whose empty answer
  // says nothing about them.
  bool mark_reviewed = false;
  // The nodes that contradict knowledge (find_contradictions), resolved
  // once they are written.
  std::vector<Contradiction> contradictions;
};

// What writing a draft did.
struct AppliedConsolidation {
  ConsolidationReport report;
  // Episodes of the batch that consolidation no longer offers after the
  // write: cited by a node written, or recorded as reviewed. 0 means the
  // write took nothing off the backlog.
  std::uint32_t episodes_settled = 0;
};

// Reads at most `batch_size` of the oldest episodes to offer
// (get_episodes_to_offer) and, when
// there are at least kMinConsolidationBatch of them (and the batch size is
// not 0), hands them to the provider. With an `embedder`, the nodes then get
// their vectors from it (embed_knowledge), and the provider is asked which
// of them contradict knowledge (find_contradictions, through `vectors` when
// given, the memory's copy of `db`'s vectors). Writes nothing, so call it with no
// transaction open. Returns the draft, or the first failure (the providers'
// included) unchanged.
Result<ConsolidationDraft> draft_consolidation(Connection& db, ConsolidationProvider& provider,
                                               std::uint32_t batch_size, EmbeddingProvider* embedder = nullptr,
                                               VectorIndex* vectors = nullptr);

// Gives every node of `nodes` the embedder's vector of its content, from one
// embed_batch call, in place of whatever vector the consolidation provider
// proposed: that one lies in the consolidation provider's space, not in the
// memory's, where the episodes and queries are. A node whose text the
// embedder fails on is left without a vector. An abandoning failure is
// returned, with the nodes unchanged.
Status embed_knowledge(std::span<NewSemanticNode> nodes, EmbeddingProvider& embedder);

// Writes a draft. First the batch is read again: the episodes that have since
// been deleted or consolidated are dropped, and they are removed from every
// node's source_episodes. Then, when some of the batch is left, each node is
// processed in order (process_node), except a node that cited episodes of
// the batch and now cites none, because everything it was distilled from was
// dropped. A node that cited no episode of the batch is written as it is
// (sources outside the batch are not checked). With nothing of the batch
// left, nothing is written. The draft's contradictions are then resolved
// among the nodes written (resolve_contradictions). Then, when the draft says so, the episodes of the
// batch left that no written node cites are recorded as reviewed.
// episodes_processed counts the episodes of the batch left. Returns the
// report, or the first failure unchanged.
Result<AppliedConsolidation> apply_consolidation(Connection& db, ConsolidationDraft draft);

// Stores one proposed node with its embedding, its causal links to each of
// its source episodes (ids are not checked), its strength row, and assigns
// it a category: by centroid similarity when it has a non-empty embedding and
// some centroid reaches kCentroidAssignThreshold, otherwise by a strict
// majority of the categories of the semantic nodes its source episodes link
// to. Counts what it did into `report`. Returns the node's id, or the first
// failure.
Result<NodeId> process_node(Connection& db, const NewSemanticNode& node, ConsolidationReport& report);

// Makes node `node_id` a member of `category` (as read before the call) and,
// when the category has a centroid, moves the centroid to the running mean
// that includes `embedding` over their common length. Returns the category id.
Result<std::optional<std::int64_t>> assign_and_update(Connection& db, NodeId node_id, const Category& category,
                                                      std::span<const float> embedding);

}  // namespace tarnu
