// Reranking: a fused candidate's score rescaled by how well its
// conversational context matches the query's and by how recent it is. Pure
// computation; no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/types.hpp"

namespace tarnu {

// A fused node resolved into a readable memory. Only episodes carry a real
// context; semantic nodes and preferences carry the empty one (no topics, no
// entities, sentiment 0.0).
struct Candidate {
  NodeRef node;
  std::string content;
  double fused_score = 0.0;
  std::int64_t timestamp = 0;
  std::optional<Role> role;
  EpisodeContext context;
};

// The candidate's final score at time `now` (Unix seconds):
//   fused x (1 + 0.3 x context) x (1 + 0.2 x recency)
// where recency halves every 30 days of age (a future timestamp is age 0) and
// context = 0.25 x sentiment closeness + 0.25 x entity overlap + 0.5 x topic
// overlap, the overlaps by jaccard and the closeness 1 - |difference| / 2.
// With sentiments in [-1, 1] neither factor can lower the score.
double rerank(const Candidate& candidate, const QueryContext& query_context, std::int64_t now);

}  // namespace tarnu
