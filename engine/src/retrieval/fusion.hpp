// Weighted reciprocal rank fusion: several ranked lists of nodes merged into
// one, each entry contributing by its position alone. And the set overlap the
// reranker compares contexts with. Pure computations; no database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/src/types.hpp"

namespace tarnu {

// A node with a score, in a list that is best first.
struct ScoredNode {
  NodeRef node;
  double score = 0.0;

  friend bool operator==(const ScoredNode&, const ScoredNode&) = default;
};

// The offset the pipeline fuses with: the first entry of a list of weight 1.0
// contributes 1/61, the second 1/62, and so on.
inline constexpr std::uint32_t kRrfK = 60;

// Fuses `lists`: the entry at 0-based position r of list i adds
// w / (r + k + 1) to its node's sum, where w is weights[i] widened to double
// when `weights` is given and long enough, else 1.0. The scores the lists
// carry are ignored; only positions count, and a node found several times
// accumulates every contribution. Returns one entry per distinct node,
// highest sum first; equal sums keep the order in which their nodes were
// first met. Nothing is truncated.
std::vector<ScoredNode> rrf_merge_weighted(std::span<const std::vector<ScoredNode>> lists, std::uint32_t k,
                                           std::optional<std::span<const float>> weights);

// |A ∩ B| / |A ∪ B| over the distinct texts of `a` and of `b`, compared
// exactly (case-sensitive). Two empty lists give 0.0.
double jaccard(std::span<const std::string> a, std::span<const std::string> b);

}  // namespace tarnu
