// The table each kind of node lives in, and the reason its deletions leave in
// a tombstone: one table that deletion, export and import and the stores all
// read, so that a kind and its table are written down once. Fixed by the
// engine, never taken from input.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "engine/src/types.hpp"

namespace tarnu {

struct NodeTable {
  NodeKind kind;
  std::string_view table;
  // Empty: its deletions leave no tombstone. Preferences go only when they
  // fade below the pruning threshold, and categories only when dissolved;
  // the tombstones record deleted turns and knowledge only.
  std::string_view tombstone_reason;
};

// In the order of NodeKind's values.
inline constexpr std::array<NodeTable, 4> kNodeTables = {{
    {NodeKind::kEpisode, "episodes", "purge"},
    {NodeKind::kSemantic, "semantic_nodes", "dedup/transform"},
    {NodeKind::kPreference, "preferences", ""},
    {NodeKind::kCategory, "categories", ""},
}};

constexpr const NodeTable& node_table_of(NodeKind kind) {
  return kNodeTables[static_cast<std::size_t>(kind)];
}

static_assert(node_table_of(NodeKind::kEpisode).kind == NodeKind::kEpisode);
static_assert(node_table_of(NodeKind::kSemantic).kind == NodeKind::kSemantic);
static_assert(node_table_of(NodeKind::kPreference).kind == NodeKind::kPreference);
static_assert(node_table_of(NodeKind::kCategory).kind == NodeKind::kCategory);

}  // namespace tarnu
