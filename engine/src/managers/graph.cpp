#include "engine/src/managers/graph.hpp"

#include <algorithm>
#include <span>

#include "engine/src/graph/activation.hpp"

namespace tarnu {
namespace {

// How activation spreads when exploring around one node.
constexpr float kNeighborThreshold = 0.05f;
constexpr float kNeighborDecay = 0.6f;

}  // namespace

Result<std::optional<StrongestLink>> Graph::strongest_link() { return tarnu::strongest_link(memory_.db()); }

Result<std::vector<Link>> Graph::links(std::optional<std::uint32_t> limit) {
  return strongest_links(memory_.db(), limit);
}

Result<std::vector<Neighbor>> Graph::neighbors(NodeRef node, std::uint32_t depth) {
  TARNU_ASSIGN_OR_RETURN(
      ActivationMap activation,
      spread_activation(memory_.db(), std::span<const NodeRef>(&node, 1), depth, kNeighborThreshold, kNeighborDecay));
  activation.erase(node);
  std::vector<Neighbor> neighbors(activation.begin(), activation.end());
  // The map's order depends on its hashing; ties are put in node order so
  // that the same graph always lists the same way.
  std::sort(neighbors.begin(), neighbors.end(), [](const Neighbor& a, const Neighbor& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return neighbors;
}

}  // namespace tarnu
