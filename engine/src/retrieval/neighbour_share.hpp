// A turn of conversation makes sense beside the turns next to it: the answer
// to a question often sits in the reply to the turn that shares its words.
// When a question is searched by any of its words, each turn found lends a
// share of its score to its neighbours: the turns of its session stored just
// before and just after it, and the turns temporally linked to it (with
// link_turns or preceding_episode, the turn before it in time and the turn
// after). That may bring a neighbour in that holds none of the words itself.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/turn_filter.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// A node with its BM25 value (FTS5's rank: minus the score, lower is better).
struct RankedNode {
  NodeRef node;
  double rank = 0.0;
};

// What a neighbour lends: half its score.
inline constexpr double kNeighbourShare = 0.5;

// `rows` (best first, ranks of one BM25 scale) with every turn's rank plus
// kNeighbourShare times the best rank among the found turns it neighbours; a
// neighbour that was not found, and that `filter` admits, joins with that
// share alone. Knowledge
// keeps its rank. Sorted best first (equal ranks in the order met: the rows
// as given, then the neighbours that joined, each in the order of the row
// that brought it), cut to `limit`. A failure to read links is returned.
Result<std::vector<RankedNode>> share_with_neighbours(Connection& db, const std::vector<RankedNode>& rows,
                                                      const TurnFilter& filter, std::size_t limit);

}  // namespace tarnu
