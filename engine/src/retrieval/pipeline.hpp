// The query pipeline: the whole road of a validated query from its three
// retrievers (full text over episodes, vectors over every embedded node,
// spreading activation over the link graph) through fusion, resolution into
// readable memories, reranking and the exclusion filter, to the learning side
// effects that every query has on the store.
#pragma once

#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/store/vector_index.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Runs `query` (already validated: non-empty text, max_results of at least 1)
// and returns at most query.max_results memories, best first.
//
// A failure that a retriever reports (preparing or binding its statement,
// reading links) fails the query, before any side effect. Nodes that cannot
// be resolved are dropped silently. After the results are final, the query
// strengthens every returned node, links the results pairwise by
// co-retrieval, and suppresses the competing episodes of the returned
// episodes' sessions; a failure of any of these is ignored. No transaction is
// opened: each side effect commits on its own.
//
// The vector retriever searches through `index` when given (the same hits
// as the scan of the table, from memory), else with search_by_vector.
Result<std::vector<ScoredMemory>> execute_query(Connection& db, const Query& query, VectorIndex* index = nullptr);

}  // namespace tarnu
