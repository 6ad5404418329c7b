/*
 * Fuses ranked lists by reciprocal rank, summing each node's contributions in a map-indexed vector
 * and stable-sorting it by sum, and computes the Jaccard overlap of two string lists.
 */
#include "engine/src/retrieval/fusion.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tarnu {

std::vector<ScoredNode> rrf_merge_weighted(std::span<const std::vector<ScoredNode>> lists, std::uint32_t k,
                                           std::optional<std::span<const float>> weights) {
  std::vector<ScoredNode> fused;
  // Where each node's sum sits in `fused`, which keeps first-met order so
  // that ties come out the same way on every run.
  std::unordered_map<NodeRef, std::size_t> slot;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Lists beyond the end of a short weights span count with weight 1.0.
    const double weight = weights.has_value() && i < weights->size() ? static_cast<double>((*weights)[i]) : 1.0;
    for (std::size_t rank = 0; rank < lists[i].size(); ++rank) {
      // With k = 60, rank 0 at weight 1.0 adds 1/61; rank 2 at weight 0.5 adds 0.5/63.
      const double contribution = weight / ((static_cast<double>(rank) + static_cast<double>(k)) + 1.0);
      const NodeRef node = lists[i][rank].node;
      // A node already met gets its existing slot back, and its sum keeps growing.
      const auto [at, inserted] = slot.try_emplace(node, fused.size());
      if (inserted) {
        fused.push_back({node, 0.0});
      }
      fused[at->second].score += contribution;
    }
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
  return fused;
}

double jaccard(std::span<const std::string> a, std::span<const std::string> b) {
  if (a.empty() && b.empty()) return 0.0;
  // The sets hold views into the caller's strings and collapse duplicates.
  const std::unordered_set<std::string_view> set_a(a.begin(), a.end());
  const std::unordered_set<std::string_view> set_b(b.begin(), b.end());
  std::size_t common = 0;
  for (std::string_view text : set_a) common += set_b.contains(text) ? 1 : 0;
  // Never zero here, since at least one list is non-empty: {a,b} and {b,c} give 1 / 3.
  const std::size_t either = set_a.size() + set_b.size() - common;
  return static_cast<double>(common) / static_cast<double>(either);
}

}  // namespace tarnu
