#include "engine/src/retrieval/neighbour_share.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarnu {

namespace {

// The turns temporally linked to turn ?1, either way.
constexpr std::string_view kLinkedTurns =
    "SELECT target_id FROM links WHERE source_type = 'episode' AND source_id = ?1 AND target_type = 'episode' "
    "AND link_type = 'temporal' "
    "UNION SELECT source_id FROM links WHERE target_type = 'episode' AND target_id = ?1 "
    "AND source_type = 'episode' AND link_type = 'temporal'";

}  // namespace

Result<std::vector<RankedNode>> share_with_neighbours(Connection& db, const std::vector<RankedNode>& rows,
                                                      const TurnFilter& filter, std::size_t limit) {
  std::vector<RankedNode> ranked = rows;
  std::unordered_map<NodeRef, std::size_t> at;
  for (std::size_t i = 0; i < ranked.size(); ++i) at.emplace(ranked[i].node, i);
  // The best (lowest) rank of a found neighbour, by the place of the turn it
  // lends to.
  std::vector<double> lent(ranked.size(), 0.0);
  for (const RankedNode& row : rows) {
    if (row.node.kind != NodeKind::kEpisode) continue;
    TARNU_ASSIGN_OR_RETURN(const std::vector<EpisodeId> linked,
                           db.query_rows(kLinkedTurns, [](const Row& r) { return r.get<EpisodeId>(0); },
                                         row.node.id));
    for (const EpisodeId id : linked) {
      const NodeRef neighbour{NodeKind::kEpisode, id};
      auto found = at.find(neighbour);
      if (found == at.end()) {
        if (filter.active()) {
          TARNU_ASSIGN_OR_RETURN(const bool admitted, filter_admits(db, filter, neighbour));
          if (!admitted) continue;
        }
        found = at.emplace(neighbour, ranked.size()).first;
        ranked.push_back({neighbour, 0.0});
        lent.push_back(0.0);
      }
      lent[found->second] = std::min(lent[found->second], row.rank);
    }
  }
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].rank += kNeighbourShare * lent[i];
  std::ranges::stable_sort(ranked, {}, &RankedNode::rank);
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

}  // namespace tarnu
