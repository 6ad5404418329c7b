// The turn filter of a query: a time window (inclusive bounds on a turn's
// timestamp) and a session. It selects turns, which alone carry a time and a
// session, so while any bound is set no knowledge passes it. Every retriever
// and the resolution of results apply the same filter: a filtered query
// never returns a node outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

struct TurnFilter {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::string> session_id;

  static TurnFilter of(const QueryContext& context) {
    return {context.since, context.until, context.session_id};
  }

  // Whether any bound is set.
  bool active() const { return since.has_value() || until.has_value() || session_id.has_value(); }

  // Whether a turn of this time and session passes.
  bool admits(std::int64_t timestamp, std::string_view session) const {
    return (!since.has_value() || timestamp >= *since) && (!until.has_value() || timestamp <= *until) &&
           (!session_id.has_value() || session == *session_id);
  }

  // The conditions on the episodes table aliased `e`, each " AND ...", with
  // parameters numbered from `first` in the fixed order since, until,
  // session. Eight texts in all, so statement caches keep each one.
  std::string sql_conditions(int first) const;

  // Binds the parameters of sql_conditions(first).
  Status bind(Statement& stmt, int first) const;
};

// Whether `node` passes `filter`: every node passes an inactive one; an
// active one admits only stored turns within its bounds.
Result<bool> filter_admits(Connection& db, const TurnFilter& filter, NodeRef node);

}  // namespace tarnu
