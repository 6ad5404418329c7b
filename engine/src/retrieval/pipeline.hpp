// The query pipeline: the whole road of a validated query from its three
// retrievers (full text over episodes, vectors over every embedded node,
// spreading activation over the link graph) through fusion, resolution into
// readable memories, reranking and the exclusion filter, to the learning side
// effects that every query has on the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/copies/text_index.hpp"
#include "engine/src/copies/vector_index.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// Co-retrieval strengthens the links among this many of the best results,
// pairwise (at most 10 link updates per query, whatever max_results is).
inline constexpr std::size_t kCoRetrievedResults = 5;

// A co_retrieval link carries activation in the graph retriever only once
// this many queries have returned its two nodes together. A link made by one
// query joins whatever that query happened to return, and a later query that
// reaches one of them would otherwise be handed the others as associations;
// on real conversations asked in turn that lowered recall@10 by a tenth. A
// pair that keeps coming back together is an association worth following.
inline constexpr std::uint32_t kMinCoRetrievals = 8;

// Runs `query` (already validated: non-empty text, max_results of at least 1)
// and returns at most query.max_results memories, best first. max_results
// may be any size: it bounds the results, and a huge one means every match.
//
// The turn filter of the context (since, until, session_id) holds for every
// retriever (the full-text, vector and graph lists hold only turns that pass
// it) and again when results are resolved: a filtered query never returns a
// node outside it. Results holding an excluded term are dropped before the
// list is cut to max_results, so they give their places to the next ones.
//
// Evidence before association: a result that only the graph retriever
// reached never outranks the best result that the full-text or vector
// retriever found. When one would, the scores of all such results are scaled
// down together (their order among themselves kept) to just below it.
//
// A failure that a retriever reports (preparing or binding its statement,
// reading links) fails the query, before any side effect. Nodes that cannot
// be resolved are dropped silently. After the results are final, the query
// learns, in one immediate transaction of its own: it strengthens every
// returned node, links the first kCoRetrievedResults results pairwise by
// co-retrieval, and suppresses the competitors that lost: the turns among
// its candidates (the head of the fused list it resolved) that share a
// session with a returned turn and were not returned themselves. The lesson is all or nothing, and it never fails the
// query: a failure rolls it back, and a write lock that another connection
// holds for the whole busy timeout means the query answers without it. Run
// inside a transaction the caller opened, or with query.learn false, the
// query learns nothing and writes nothing.
//
// The in-memory copies a query may answer from: the same hits as the tables
// would give, from memory. Without them, the retrievers read the tables.
struct MemoryCopies {
  VectorIndex* vectors = nullptr;  // for the vector retriever's scan
  TextIndex* text = nullptr;       // for the full-text retriever's turns
};

Result<std::vector<ScoredMemory>> execute_query(Connection& db, const Query& query, MemoryCopies copies = {});

}  // namespace tarnu
