// All-pairs similarity scans, the inner loop of duplicate merging and of
// clustering. Both visit every pair of a list of vectors and act on the pairs
// whose cosine_similarity reaches a threshold, so their cost is quadratic;
// this is the one place that makes it fast without changing a decision.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "engine/src/error.hpp"
#include "engine/src/kernel/cosine_kernel.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Whether position i has left the scan (for instance, merged away).
using PairSkip = std::function<bool(std::size_t)>;
// Acts on the similar pair (i, j), i < j; a failure ends the scan.
using PairAction = std::function<Status(std::size_t i, std::size_t j)>;

// What one scan did, for benchmarks and tests.
struct SimilarityScanStats {
  // Pairs the single-precision pass could not rule out (similar, or too close
  // to the threshold to tell), plus the pairs of vectors with a NaN or
  // infinite element, which are never estimated.
  std::size_t candidates = 0;
  // Candidates decided by cosine_similarity itself because their estimate
  // fell within the error margin of the threshold (or could not be made).
  std::size_t rechecked = 0;
  // Pairs handed to on_pair.
  std::size_t reported = 0;
  // Dimensions multiplied, summed over every pair estimated, against the
  // dimensions a full comparison of those pairs would multiply: how much of
  // the work the early rejection of hopeless pairs saved.
  double dimensions_used = 0.0;
  double dimensions_total = 0.0;
};

// Calls `on_pair(i, j)` for every pair of positions i < j, in order of i and
// then of j, whose vectors have the same non-zero length and whose
// cosine_similarity is at least `threshold`. A pair is left out when
// `skipped` is true for either position at the moment the pair comes up:
// `on_pair` may make later positions skipped (skipping must never be undone).
// `skipped` must answer without side effects; it may be asked about a
// position more than once, or ahead of time.
//
// The outcome is exactly that of comparing every pair with
// cosine_similarity in that order. Returns the first failure of `on_pair`.
// `stats`, when given, receives the counts of this scan.
Status for_each_similar_pair(std::span<const Embedding> vectors, float threshold, const PairSkip& skipped,
                             const PairAction& on_pair, SimilarityScanStats* stats = nullptr,
                             ScanKernel kernel = ScanKernel::kBest);

// The same scan as the plain double loop that defines it: every pair, in
// visiting order, compared with cosine_similarity. Slow; the yardstick of
// tests and benchmarks.
Status for_each_similar_pair_reference(std::span<const Embedding> vectors, float threshold,
                                       const PairSkip& skipped, const PairAction& on_pair);

}  // namespace tarnu
