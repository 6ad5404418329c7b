#include "engine/src/retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/src/text/unicode.hpp"

namespace tarnu {

namespace {

constexpr std::string_view kSelect =
    "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts MATCH ?1";
constexpr std::string_view kOrder = "\nORDER BY rank LIMIT ?2";

// Below this spread of ranks every hit is as good as the best.
constexpr double kEqualRanks = 1e-10;

// The statement for the filters present in `context`, numbered from ?3 in
// the fixed order since, until, session. There are eight such texts, so the
// statement cache keeps each after its first use.
std::string statement_text(const QueryContext& context) {
  std::string sql(kSelect);
  int parameter = 3;
  const auto append = [&](std::string_view clause) {
    sql += clause;
    sql += std::to_string(parameter++);
  };
  if (context.since.has_value()) append(" AND e.timestamp >= ?");
  if (context.until.has_value()) append(" AND e.timestamp <= ?");
  if (context.session_id.has_value()) append(" AND e.session_id = ?");
  sql += kOrder;
  return sql;
}

struct RankedRow {
  EpisodeId episode = 0;
  double rank = 0.0;
};

struct RankedRows {
  std::vector<RankedRow> rows;
  // False when stepping failed: the rows are then only those before it.
  bool complete = true;
};

Result<RankedRows> read_ranked(Connection& db, const std::string& sql, std::string_view expression,
                               std::uint32_t row_limit, const QueryContext& context) {
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(sql));
  TARNU_TRY(stmt.bind_all(expression, row_limit));
  int parameter = 3;
  if (context.since.has_value()) TARNU_TRY(stmt.bind(parameter++, *context.since));
  if (context.until.has_value()) TARNU_TRY(stmt.bind(parameter++, *context.until));
  if (context.session_id.has_value()) TARNU_TRY(stmt.bind(parameter++, *context.session_id));

  RankedRows read;
  for (;;) {
    Result<bool> stepped = stmt.step();
    if (!stepped.has_value()) {
      read.complete = false;
      break;
    }
    if (!*stepped) break;
    RankedRow row;
    if (stmt.row().read_all(row.episode, row.rank).has_value()) read.rows.push_back(row);
  }
  return read;
}

bool is_operator_word(std::string_view word) { return word == "AND" || word == "OR" || word == "NOT"; }

std::uint32_t saturating_triple(std::uint32_t limit) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return limit > kMax / 3 ? kMax : limit * 3;
}

}  // namespace

std::optional<std::string> any_word_expression(std::string_view expression) {
  const std::vector<std::string_view> words = split_on_unicode_white_space(expression);
  if (words.size() < 2 || std::ranges::any_of(words, is_operator_word)) return std::nullopt;
  std::string any;
  for (std::string_view word : words) {
    if (!any.empty()) any += " OR ";
    any += word;
  }
  return any;
}

Result<std::vector<Bm25Hit>> search_bm25(Connection& db, std::string_view text, std::uint32_t limit,
                                         const Query& query) {
  if (trim_unicode_white_space(text).empty()) return std::vector<Bm25Hit>{};
  const std::string expression = sanitize_match_text(text);
  if (expression.empty()) return std::vector<Bm25Hit>{};

  const std::string sql = statement_text(query.context);
  const std::uint32_t row_limit = saturating_triple(limit);
  TARNU_ASSIGN_OR_RETURN(RankedRows read, read_ranked(db, sql, expression, row_limit, query.context));

  // Every word required is the right reading of a keyword query, but a
  // question rarely has all its words in one turn. Retry with any word
  // allowed, unless the text speaks the full-text engine's operators itself.
  if (read.rows.empty() && read.complete) {
    if (const std::optional<std::string> any = any_word_expression(expression); any.has_value()) {
      TARNU_ASSIGN_OR_RETURN(read, read_ranked(db, sql, *any, row_limit, query.context));
    }
  }
  if (read.rows.empty()) return std::vector<Bm25Hit>{};

  // FTS5's rank is the BM25 value, lower is better. Every row read takes
  // part, including those beyond `limit`.
  const auto [min_row, max_row] = std::ranges::minmax_element(read.rows, {}, &RankedRow::rank);
  const double min = min_row->rank;
  const double max = max_row->rank;
  const bool equal = std::fabs(max - min) < kEqualRanks;

  std::vector<Bm25Hit> hits;
  const std::size_t count = std::min<std::size_t>(read.rows.size(), limit);
  hits.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RankedRow& row = read.rows[i];
    hits.push_back({row.episode, equal ? 1.0 : 1.0 - (row.rank - min) / (max - min)});
  }
  return hits;
}

}  // namespace tarnu
