// Contradictions: which knowledge a consolidation batch replaces.
//
// For each knowledge item the provider proposed, the nearest live knowledge
// of the same type is looked for, the batch's earlier items included:
//   - an item with a vector is compared by cosine similarity with the stored
//     vectors of knowledge (through the memory's in-memory copy, in the space
//     of queries) and with the earlier items' vectors of its length; a
//     candidate needs at least kContradictionVectorFloor;
//   - an item without one is looked up in the knowledge's full-text index by
//     its content words (not the function words), and compared with the
//     earlier items; a candidate needs a Jaccard similarity of its words'
//     stems of at least kContradictionWordFloor.
// Each item keeps its kContradictionCandidates most similar candidates. The
// provider is then asked about every pair at once (detect_contradictions),
// with no transaction open, and the pairs it says contradict are returned,
// for apply_consolidation to resolve inside the batch's transaction
// (resolve_contradictions). A provider that cannot answer is asked nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/copies/vector_index.hpp"
#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/provider.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

inline constexpr float kContradictionVectorFloor = 0.5f;
inline constexpr double kContradictionWordFloor = 0.1;
inline constexpr std::size_t kContradictionCandidates = 5;

// A pair the provider said contradicts.
struct Contradiction {
  // The proposed item, an index into the batch's items.
  std::size_t item = 0;
  // The knowledge it contradicts: a stored node, or else an earlier item of
  // the batch.
  std::optional<NodeId> stored;
  std::size_t earlier_item = 0;
  // The similarity that made it a candidate (cosine, or Jaccard of stems).
  double similarity = 0.0;
};

// The contradicting pairs among `items` and the live knowledge, in item
// order. `vectors`, when given, answers the vector searches (it must be the
// copy of `db`). Call with no transaction open. The provider's failures are
// returned as they are, and so is a batch answer of the wrong length (the
// provider error); database failures are returned.
Result<std::vector<Contradiction>> find_contradictions(Connection& db, ConsolidationProvider& provider,
                                                       std::span<const NewSemanticNode> items,
                                                       VectorIndex* vectors);

// Resolves `found` inside the batch's transaction, once the items are
// written: `written[i]` is the id item i got, absent when it was not written.
// The knowledge drawn from later turns wins (by the timestamp of the newest
// source turn, then that turn's id, then the node id); the loser is marked
// superseded by the winner (record_supersession). A pair whose loser is no
// longer live, whose knowledge is gone, or whose winner's chain already ends
// at the loser is left alone. Returns how many pairs were resolved.
Result<std::uint32_t> resolve_contradictions(Connection& db, std::span<const Contradiction> found,
                                             std::span<const std::optional<NodeId>> written);

}  // namespace tarnu
