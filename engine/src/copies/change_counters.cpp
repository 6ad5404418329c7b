/*
 * Reads the one counter row, id 0, of embedding_changes or episode_changes into a TableChanges; a
 * missing row fails as query_one fails when it finds no row.
 */
#include "engine/src/copies/change_counters.hpp"

#include <string_view>

namespace tarnu {

Result<TableChanges> read_table_changes(Connection& db, CountedTable table) {
  // Any table other than kEmbeddings reads the turns' counter.
  const std::string_view sql = table == CountedTable::kEmbeddings
                                   ? "SELECT version, deletions, rewrites FROM embedding_changes WHERE id = 0"
                                   : "SELECT version, deletions, rewrites FROM episode_changes WHERE id = 0";
  return db.query_one(sql, [](const Row& row) -> Result<TableChanges> {
    TableChanges changes;
    TARNU_TRY(row.read_all(changes.version, changes.deletions, changes.rewrites));
    return changes;
  });
}

}  // namespace tarnu
