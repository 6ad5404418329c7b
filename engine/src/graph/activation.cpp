#include "engine/src/graph/activation.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/src/graph/links.hpp"

namespace tarnu {

namespace {

// A tenth of the threshold, in single precision: smaller spreads are noise.
constexpr float kMinimumSpreadShare = 0.1f;

}  // namespace

Result<ActivationMap> spread_activation(Connection& db, std::span<const NodeRef> seeds, std::uint32_t max_depth,
                                        float threshold, float decay, std::uint32_t min_co_retrievals) {
  // A co_retrieval link not yet confirmed by enough queries weighs nothing.
  const auto weight = [min_co_retrievals](const Link& link) {
    const bool unconfirmed = link.link_type == LinkType::kCoRetrieval && link.activation_count < min_co_retrievals;
    return unconfirmed ? 0.0f : link.forward_weight;
  };
  ActivationMap activation;
  for (const NodeRef& seed : seeds) activation[seed] += kSeedActivation;
  if (activation.empty()) return activation;

  const float minimum_spread = kMinimumSpreadShare * threshold;
  for (std::uint32_t depth = 1; depth <= max_depth; ++depth) {
    // Every node of this round reads `activation` as it stood before the
    // round; the increments are merged only once all nodes have spread.
    ActivationMap increments;
    for (const auto& [node, level] : activation) {
      if (!(level >= threshold)) continue;
      TARNU_ASSIGN_OR_RETURN(std::vector<Link> links, get_links_from(db, node));
      // The sum only gates: a node whose links carry no weight spreads
      // nothing, but spreads are not normalised by it.
      float total = -0.0f;
      for (const Link& link : links) total += weight(link);
      if (!(total > 0.0f)) continue;
      for (const Link& link : links) {
        const float spread = weight(link) * level * decay;
        if (spread >= minimum_spread) increments[link.target] += spread;
      }
    }
    bool changed = false;
    for (const auto& [node, increment] : increments) {
      const auto [entry, inserted] = activation.try_emplace(node, 0.0f);
      const float level = std::min(entry->second + increment, kActivationCeiling);
      changed = changed || inserted || level != entry->second;
      entry->second = level;
    }
    // A round that changed nothing is a fixed point: every later round would
    // start from the same map and change nothing either. Stopping here keeps
    // the result and makes a depth of billions (any u32 a caller passes) as
    // cheap as the rounds that still raise some activation, of which there
    // are few: every raise is at least the minimum spread, up to the ceiling.
    if (!changed) break;
  }

  std::erase_if(activation, [threshold](const auto& entry) { return entry.second < threshold; });
  return activation;
}

}  // namespace tarnu
