// Deleting nodes together with everything that hangs on them. Episodes,
// semantic nodes and faded preferences are deleted only through here, so no purge, merge or
// forgetting can leave a vector, a link or a strength row naming a node that
// is gone.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// What a deletion removed, in rows actually deleted.
struct Deletion {
  std::uint32_t rows = 0;        // rows of the node table itself
  std::uint32_t embeddings = 0;
  std::uint32_t links = 0;       // a link between two deleted nodes counts once
  std::uint32_t strengths = 0;

  Deletion& operator+=(const Deletion& other);
  friend bool operator==(const Deletion&, const Deletion&) = default;
};

// Deletes the nodes `ids` of `kind` (their rows of its table, node_tables.hpp) and, for each id, its embedding, every
// link whose source or target it is, and its strength row, in that order;
// then, for a table whose deletions leave tombstones, writes one tombstone
// per id given, in list order (also for an id without a row, and twice for an
// id given twice).
//
// Ids go in chunks of a few hundred, each table through its index. Because
// the node rows of a chunk go first, a row that another row still references
// fails there on the foreign key before anything of that chunk is touched.
// The first failure is returned and ends the deletion; what earlier chunks
// did stays unless the caller's transaction rolls back, so callers run this
// inside transact. An empty list returns zeros without touching the database.
Result<Deletion> delete_nodes_with_cascade(Connection& db, NodeKind kind, std::span<const std::int64_t> ids);

}  // namespace tarnu
