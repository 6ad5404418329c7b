/*
 * Appends one tombstones row per call through the caller's connection.
 */
#include "engine/src/store/tombstones.hpp"

#include "engine/src/clock.hpp"

namespace tarnu {

Status record_tombstone(Connection& db, std::string_view node_kind, std::int64_t node_id,
                        std::optional<std::string_view> reason) {
  // deleted_at comes from unix_now() at insertion, not from the caller.
  TARNU_TRY(db.execute("INSERT INTO tombstones (node_type, node_id, deleted_at, reason) VALUES (?1, ?2, ?3, ?4)",
                       node_kind, node_id, unix_now(), reason));
  return ok();
}

}  // namespace tarnu
