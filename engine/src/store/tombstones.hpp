// Tombstones: the record that a node was deleted, kept after everything else
// of it is gone, so that a host can tell a deleted node from one that never
// was. Written only by deletion (deletion.hpp), the one way turns and
// knowledge nodes are deleted; nothing in the engine reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

// Records that node (`node_kind`, `node_id`) was deleted, stamped with now,
// with an optional reason. Opens no transaction; the failure is returned.
Status record_tombstone(Connection& db, std::string_view node_kind, std::int64_t node_id,
                        std::optional<std::string_view> reason);

}  // namespace tarnu
