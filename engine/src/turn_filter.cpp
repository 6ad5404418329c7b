/*
 * Turns the set bounds of a TurnFilter into numbered SQL conditions on episodes and binds their
 * values in the same order; filter_admits uses both to test one node, so sql_conditions and bind
 * must get the same first number.
 */
#include "engine/src/turn_filter.hpp"

namespace tarnu {

std::string TurnFilter::sql_conditions(int first) const {
  std::string sql;
  int parameter = first;
  const auto append = [&](std::string_view clause) {
    sql += clause;
    // Numbering starts at first, so with first = 2 and only since and session set, the text is "
    // AND e.timestamp >= ?2 AND e.session_id = ?3".
    sql += std::to_string(parameter++);
  };
  if (since.has_value()) append(" AND e.timestamp >= ?");
  if (until.has_value()) append(" AND e.timestamp <= ?");
  if (session_id.has_value()) append(" AND e.session_id = ?");
  return sql;
}

Status TurnFilter::bind(Statement& stmt, int first) const {
  int parameter = first;
  if (since.has_value()) TARNU_TRY(stmt.bind(parameter++, *since));
  if (until.has_value()) TARNU_TRY(stmt.bind(parameter++, *until));
  if (session_id.has_value()) TARNU_TRY(stmt.bind(parameter++, *session_id));
  return ok();
}

Result<bool> filter_admits(Connection& db, const TurnFilter& filter, NodeRef node) {
  if (!filter.active()) return true;
  // Only turns carry a time and a session.
  if (node.kind != NodeKind::kEpisode) return false;
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare("SELECT 1 FROM episodes e WHERE e.id = ?1" + filter.sql_conditions(2)));
  TARNU_TRY(stmt.bind(1, node.id));
  TARNU_TRY(filter.bind(stmt, 2));
  return stmt.step();
}

}  // namespace tarnu
