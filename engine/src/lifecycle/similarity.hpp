// All-pairs similarity scans, the inner loop of duplicate merging and of
// clustering. Both visit every pair of a list of vectors and act on the pairs
// whose cosine_similarity reaches a threshold, so their cost is quadratic;
// this is the one place that makes it fast without changing a decision.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Whether position i has left the scan (for instance, merged away).
using PairSkip = std::function<bool(std::size_t)>;
// Acts on the similar pair (i, j), i < j; a failure ends the scan.
using PairAction = std::function<Status(std::size_t i, std::size_t j)>;

// Calls `on_pair(i, j)` for every pair of positions i < j, in order of i and
// then of j, whose vectors have the same non-zero length and whose
// cosine_similarity is at least `threshold`. A pair is left out when
// `skipped` is true for either position at the moment the pair comes up:
// `on_pair` may make later positions skipped (skipping must never be undone).
//
// The outcome is exactly that of comparing every pair with
// cosine_similarity in that order. Returns the first failure of `on_pair`.
Status for_each_similar_pair(std::span<const Embedding> vectors, float threshold, const PairSkip& skipped,
                             const PairAction& on_pair);

}  // namespace tarnu
