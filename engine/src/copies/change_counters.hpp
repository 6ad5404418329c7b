// The change counters of the tables that in-memory copies follow: one row per
// table, moved by triggers on every change of it, in any connection, and
// rolled back with the change (embedding_changes for the embeddings,
// episode_changes for the turns). A copy reads its table's counter to tell at
// a glance whether it is current; equal counters mean an equal table, and the
// fields say what kind of change happened in between.
#pragma once

#include <cstdint>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

struct TableChanges {
  // Rows inserted, updated or deleted.
  std::int64_t version = 0;
  // Rows deleted.
  std::int64_t deletions = 0;
  // Rows updated in place, or inserted with an id at or below the largest
  // inserted before: every change but deletions and rows appended above all
  // earlier ids. An INSERT OR REPLACE appends its new row; the row it
  // replaces leaves without a count.
  std::int64_t rewrites = 0;
  friend bool operator==(const TableChanges&, const TableChanges&) = default;
};

enum class CountedTable { kEmbeddings, kEpisodes };

// The counter of `table` as this connection sees it. A missing counter row (a
// file whose schema was tampered with) fails like any query that returns no
// row.
Result<TableChanges> read_table_changes(Connection& db, CountedTable table);

}  // namespace tarnu
