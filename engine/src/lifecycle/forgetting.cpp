#include "engine/src/lifecycle/forgetting.hpp"

#include <vector>

#include "engine/src/store/categories.hpp"
#include "engine/src/store/episodic.hpp"
#include "engine/src/store/semantic.hpp"
#include "engine/src/store/strengths.hpp"

namespace tarnu {

Result<ForgettingReport> forget(Connection& db) {
  ForgettingReport report;
  TARNU_ASSIGN_OR_RETURN(report.nodes_decayed,
                         apply_multiplicative_sql(db, "node_strengths", "retrieval_strength", kRetrievalDecayFactor));
  TARNU_ASSIGN_OR_RETURN(const std::vector<NodeRef> archivable,
                         find_archivable(db, kArchiveStorageThreshold, kArchiveRetrievalThreshold));
  std::vector<EpisodeId> episodes;
  std::vector<NodeId> nodes;
  for (const NodeRef& node : archivable) {
    if (node.kind == NodeKind::kEpisode) episodes.push_back(node.id);
    if (node.kind == NodeKind::kSemantic) nodes.push_back(node.id);
  }
  // An archived episode or node takes its embedding, links and strength row
  // with it, exactly as a purge does. A category may not keep a prototype
  // that goes: another member takes the role, or the category is dissolved.
  TARNU_TRY(delete_episodes(db, episodes));
  TARNU_TRY(hand_over_prototypes(db, nodes));
  TARNU_TRY(delete_nodes(db, nodes));
  report.nodes_archived = static_cast<std::uint32_t>(episodes.size() + nodes.size());
  return report;
}

}  // namespace tarnu
