/*
 * Visits pairs of equal-length, non-empty vectors in index order, rechecking skips because on_pair
 * may mark positions skipped.
 */
#include "engine/src/lifecycle/similarity.hpp"

#include "engine/src/store/embeddings.hpp"

namespace tarnu {

Status for_each_similar_pair(std::span<const Embedding> vectors, float threshold, const PairSkip& skipped,
                             const PairAction& on_pair) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].empty() || skipped(i)) continue;
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      // on_pair may have skipped i itself, which ends its remaining pairs.
      if (skipped(i)) break;
      if (skipped(j) || vectors[j].size() != vectors[i].size()) continue;
      if (cosine_similarity(vectors[i], vectors[j]) >= threshold) TARNU_TRY(on_pair(i, j));
    }
  }
  return ok();
}

}  // namespace tarnu
