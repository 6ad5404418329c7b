// The turns' full-text statement, as the full-text retriever runs it: what
// the text index must answer exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/src/copies/text_search.hpp"
#include "engine/src/db.hpp"

namespace tarnu {

inline std::vector<RankedDocument> statement_rows(Connection& db, std::string_view expression, std::uint32_t limit) {
  std::vector<RankedDocument> rows;
  Result<Statement> stmt = db.prepare(
      "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts MATCH ?1\n"
      "ORDER BY rank LIMIT ?2");
  EXPECT_TRUE(stmt.has_value());
  if (!stmt.has_value() || !stmt->bind_all(expression, limit).has_value()) return rows;
  for (;;) {
    Result<bool> stepped = stmt->step();
    if (!stepped.has_value() || !*stepped) break;
    RankedDocument row;
    EXPECT_TRUE(stmt->row().read_all(row.rowid, row.rank).has_value());
    rows.push_back(row);
  }
  return rows;
}

}  // namespace tarnu
