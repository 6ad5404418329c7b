// The Graph manager: reading the association graph.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/src/error.hpp"
#include "engine/src/graph/links.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// A node reached from another, with its activation.
using Neighbor = std::pair<NodeRef, float>;

class Graph {
 public:
  explicit Graph(Tarnu& memory) : memory_(memory) {}

  // The link with the greatest forward weight, or absent for an empty graph.
  Result<std::optional<StrongestLink>> strongest_link();

  // The links, strongest forward weight first, at most `limit` when given
  // (strongest_links).
  Result<std::vector<Link>> links(std::optional<std::uint32_t> limit);

  // The nodes that activation spreading from `node` alone reaches within
  // `depth` steps (threshold 0.05, decay 0.6), `node` itself left out, most
  // activated first; equal activations in node order (kind, then id).
  // Depth 0, or a node without outgoing links, gives an empty list.
  Result<std::vector<Neighbor>> neighbors(NodeRef node, std::uint32_t depth);

 private:
  Tarnu& memory_;
};

}  // namespace tarnu
