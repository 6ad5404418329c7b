/*
 * Keeps one node_strengths row per node, keyed by its kind text and id, through single statements
 * that create it, record an access, suppress it, list archive candidates, delete it or decay a
 * column. last_accessed is stamped with unix_now. on_access upserts, so it works whether or not
 * init_strength ran first.
 */
#include "engine/src/store/strengths.hpp"

#include <optional>
#include <string>

#include "engine/src/clock.hpp"

namespace tarnu {

Status init_strength(Connection& db, NodeRef node) {
  // INSERT OR IGNORE makes a repeated call a no-op, so an existing row keeps its strengths and
  // access count.
  TARNU_TRY(db.execute(
      "INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
      "access_count, last_accessed) VALUES (?1, ?2, 0.5, 1.0, 1, ?3)",
      node.kind_str(), node.id, unix_now()));
  return ok();
}

Status on_access(Connection& db, NodeRef node) {
  // ?3 serves both the insert and the update. Example: storage 0.5 becomes 0.5 + 0.05 × 0.5 =
  // 0.525, while a stored 1.2 gives MIN(1.0, 1.19) = 1.0.
  TARNU_TRY(db.execute(
      "INSERT INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, access_count, "
      "last_accessed) VALUES (?1, ?2, 0.6, 1.0, 1, ?3) ON CONFLICT(node_type, node_id) DO UPDATE SET "
      "storage_strength = MIN(1.0, storage_strength + 0.05 * (1.0 - storage_strength)), "
      "retrieval_strength = 1.0, access_count = access_count + 1, last_accessed = ?3",
      node.kind_str(), node.id, unix_now()));
  return ok();
}

Status suppress_retrieval(Connection& db, NodeRef node) {
  // Parameters bind as kind, id, factor. An UPDATE matching no row changes nothing, so it creates
  // no row.
  TARNU_TRY(db.execute(
      "UPDATE node_strengths SET retrieval_strength = retrieval_strength * ?3 WHERE node_type = ?1 AND node_id = ?2",
      node.kind_str(), node.id, kSuppressionFactor));
  return ok();
}

Result<std::vector<NodeRef>> find_archivable(Connection& db, float storage_threshold, float retrieval_threshold) {
  // A row naming no known kind reads as absent and is dropped below, like an
  // unreadable row: nothing could archive it.
  TARNU_ASSIGN_OR_RETURN(
      std::vector<std::optional<NodeRef>> rows,
      db.query_rows(
          "SELECT node_type, node_id FROM node_strengths WHERE storage_strength < ?1 AND retrieval_strength < ?2",
          [](const Row& row) -> Result<std::optional<NodeRef>> {
            std::string_view kind;
            std::int64_t id = 0;
            TARNU_TRY(row.read_all(kind, id));
            return NodeRef::from_parts(kind, id);
          },
          storage_threshold, retrieval_threshold));
  // rows.size() bounds the kept count, since absent entries are only dropped here.
  std::vector<NodeRef> nodes;
  nodes.reserve(rows.size());
  for (const std::optional<NodeRef>& node : rows) {
    if (node.has_value()) nodes.push_back(*node);
  }
  return nodes;
}

Status delete_strength(Connection& db, NodeRef node) {
  TARNU_TRY(db.execute("DELETE FROM node_strengths WHERE node_type = ?1 AND node_id = ?2", node.kind_str(), node.id));
  return ok();
}

Result<std::uint32_t> apply_multiplicative_sql(Connection& db, std::string_view table, std::string_view column,
                                               float factor) {
  std::string sql = "UPDATE ";
  sql.append(table).append(" SET ").append(column).append(" = ").append(column);
  // The strict > 0.01 stops decay after crossing the floor. For example, 0.0105 × 0.9 = 0.00945,
  // which is then left as it is.
  sql.append(" * ?1 WHERE ").append(column).append(" > 0.01");
  // The text depends only on names fixed in the engine, so each caller's
  // statement is as fixed as any other and belongs in the cache.
  TARNU_ASSIGN_OR_RETURN(const int changed, db.execute(sql, factor));
  return static_cast<std::uint32_t>(changed);
}

}  // namespace tarnu
