#include "engine/src/retrieval/neighbour_share.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarnu {

namespace {

// The neighbours of turn ?1: the turns temporally linked to it, either way,
// and the turns of its session stored just before and just after it (each
// one probe of the session index, however long the session). The unary +
// keeps the planner from reading the links that point at the turn through
// the pair index, whose first column alone would match every link from a
// turn.
constexpr std::string_view kNeighbours =
    "SELECT target_id FROM links WHERE source_type = 'episode' AND source_id = ?1 AND target_type = 'episode' "
    "AND link_type = 'temporal' "
    "UNION SELECT source_id FROM links WHERE target_type = 'episode' AND target_id = ?1 "
    "AND +source_type = 'episode' AND link_type = 'temporal' "
    "UNION SELECT * FROM (SELECT n.id FROM episodes e JOIN episodes n ON n.session_id = e.session_id "
    "AND n.id < e.id WHERE e.id = ?1 ORDER BY n.id DESC LIMIT 1) "
    "UNION SELECT * FROM (SELECT n.id FROM episodes e JOIN episodes n ON n.session_id = e.session_id "
    "AND n.id > e.id WHERE e.id = ?1 ORDER BY n.id LIMIT 1)";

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
                           db.query_rows(kNeighbours, [](const Row& r) { return r.get<EpisodeId>(0); },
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
