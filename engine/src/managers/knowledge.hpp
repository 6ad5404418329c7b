// The Knowledge manager: queries, and listing the semantic knowledge.
#pragma once

#include <optional>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

class Knowledge {
 public:
  explicit Knowledge(Tarnu& memory) : memory_(memory) {}

  // Answers a query (execute_query) after checking it, in this order, each
  // failure being invalid input: "query text must not be empty" (nothing but
  // white space), "max_results must be greater than 0", "query text exceeds
  // 100KB limit ({n} bytes)". A query without an embedding takes the
  // embedding provider's vector for its text (embed_query) when a provider is
  // installed and succeeds; otherwise it runs on its words alone, unless the
  // provider reports itself abandoned after failing: then the query fails
  // with that failure.
  Result<std::vector<ScoredMemory>> query(const Query& query);

  // The semantic nodes a filter selects; no filter is a filter with every
  // field absent.
  //
  // With a node type: that type's nodes (find_by_type), at most `limit`
  // (100 when absent); min_confidence and category are not applied. Without:
  // each type's nodes in the order fact, relationship, event, concept, each
  // up to the same limit; then those with confidence >= min_confidence, then
  // those whose category carries exactly the label `category` (a node
  // without a category, or whose category cannot be read, is dropped); then
  // by confidence, highest first, equal confidences in listing order; then
  // at most `limit`.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);

  // The number of live nodes of each type that has any (count_nodes_by_type).
  Result<SemanticTypeCounts> breakdown();

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
