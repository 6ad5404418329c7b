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

  // The semantic nodes a filter selects (find_nodes); no filter is a filter
  // with every field absent. Every criterion given applies together: the
  // node type, confidence >= min_confidence (NaN selects nothing), and the
  // exact label of the node's category (a node without one is left out).
  // Highest confidence first, equal confidences in the type order fact,
  // relationship, event, concept, then by id. With a limit, at most that
  // many in all; without one, the 100 most confident of each type (so at
  // most 100 of one type, 400 of all four). Superseded nodes and nodes of a
  // type this build does not know are never listed.
  Result<std::vector<SemanticNode>> filter(const std::optional<KnowledgeFilter>& filter);

  // The turns semantic node `node_id` was distilled from that are still
  // stored: first those its source_episodes cites, in that order (each
  // once), then those its causal links reach that are not among them (a
  // merged duplicate's links move to the node it merged into), oldest first.
  // A node that does not exist has none.
  Result<std::vector<Episode>> sources(NodeId node_id);

  // The history of semantic node `node_id` (supersession_history): the
  // knowledge it replaced, directly or down a chain, oldest first, and the
  // node itself last. A node that does not exist has none.
  Result<std::vector<SemanticNode>> history(NodeId node_id);

  // The number of live nodes of each type that has any (count_nodes_by_type).
  Result<SemanticTypeCounts> breakdown();

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
