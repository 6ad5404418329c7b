#include "engine/src/retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "engine/src/fts_bm25.hpp"
#include "engine/src/retrieval/any_word.hpp"
#include "engine/src/retrieval/neighbour_share.hpp"
#include "engine/src/turn_filter.hpp"
#include "engine/src/text/unicode.hpp"

namespace tarnu {

namespace {

constexpr std::string_view kSelect =
    "SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid WHERE episodes_fts MATCH ?1";
constexpr std::string_view kOrder = "\nORDER BY rank LIMIT ?2";

// Below this spread of ranks every hit is as good as the best.
constexpr double kEqualRanks = 1e-10;

// The statement for the turn filter of the query, its parameters numbered
// from ?3.
std::string statement_text(const TurnFilter& filter) {
  std::string sql(kSelect);
  sql += filter.sql_conditions(3);
  sql += kOrder;
  return sql;
}

// The knowledge's statement. Its rows are ordered as FTS5 orders the turns'
// (lower BM25 first), with the row id breaking ties so that the order never
// depends on the index's layout.
constexpr std::string_view kKnowledgeSelect =
    "SELECT rowid, tarnu_bm25(knowledge_fts, ?3) AS score FROM knowledge_fts WHERE knowledge_fts MATCH ?1 "
    "ORDER BY score, rowid LIMIT ?2";
constexpr std::string_view kEpisodePhraseRows = "SELECT count(*) FROM episodes_fts WHERE episodes_fts MATCH ?1";

using RankedRow = RankedNode;

struct RankedRows {
  std::vector<RankedRow> rows;
  // False when stepping failed: the rows are then only those before it.
  bool complete = true;
};

NodeRef episode_node(std::int64_t rowid) { return {NodeKind::kEpisode, rowid}; }

// The knowledge index's row ids: 2 x id for a semantic node, 2 x id + 1 for a
// preference.
NodeRef knowledge_node(std::int64_t rowid) {
  return {(rowid & 1) == 0 ? NodeKind::kSemantic : NodeKind::kPreference, rowid >> 1};
}

// Every (row id, rank) row of `stmt`, read leniently.
RankedRows read_ranked(Statement& stmt, NodeRef (*node_of)(std::int64_t)) {
  RankedRows read;
  for (;;) {
    Result<bool> stepped = stmt.step();
    if (!stepped.has_value()) {
      read.complete = false;
      break;
    }
    if (!*stepped) break;
    std::int64_t rowid = 0;
    double rank = 0.0;
    if (stmt.row().read_all(rowid, rank).has_value()) read.rows.push_back({node_of(rowid), rank});
  }
  return read;
}

Result<RankedRows> read_episodes(Connection& db, const std::string& sql, std::string_view expression,
                                 std::uint32_t row_limit, const TurnFilter& filter, TextIndex* index) {
  if (index != nullptr) {
    if (std::optional<std::vector<RankedDocument>> found = index->search(db, expression, row_limit, filter)) {
      RankedRows read;
      read.rows.reserve(found->size());
      for (const RankedDocument& doc : *found) read.rows.push_back({episode_node(doc.rowid), doc.rank});
      return read;
    }
  }
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(sql));
  TARNU_TRY(stmt.bind_all(expression, row_limit));
  TARNU_TRY(filter.bind(stmt, 3));
  return read_ranked(stmt, episode_node);
}

// A phrase of tokens as a match expression of its own: the tokens quoted
// together. They are the tokenizer's own output, which it reads back as the
// same tokens.
std::string phrase_expression(const std::vector<std::string>& tokens) {
  std::string phrase = "\"";
  for (const std::string& token : tokens) {
    if (&token != &tokens.front()) phrase += ' ';
    for (const char c : token) phrase += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
  }
  phrase += '"';
  return phrase;
}

// The turns' index statistics for the query's `phrases`, the way FTS5's own
// bm25() reads them for a query over the turns: rows and tokens of the whole
// index, and for each phrase the rows holding it. Absent while the index
// holds no row.
Result<std::optional<Bm25Statistics>> episode_statistics(Connection& db, const QueryPhrases& phrases,
                                                        const TextIndex* index) {
  if (index != nullptr) {
    if (std::optional<Bm25Statistics> copied = index->statistics(phrases)) {
      if (copied->rows <= 0) return std::nullopt;
      return copied;
    }
  }
  TARNU_ASSIGN_OR_RETURN(const FtsTotals totals, turn_index_totals(db));
  if (totals.rows <= 0) return std::nullopt;
  Bm25Statistics statistics{totals.rows, totals.tokens, {}};
  for (const std::vector<std::string>& phrase : phrases) {
    std::int64_t rows = 0;
    if (!phrase.empty()) {
      TARNU_ASSIGN_OR_RETURN(rows, db.query_value<std::int64_t>(kEpisodePhraseRows, phrase_expression(phrase)));
    }
    statistics.phrase_rows.push_back(rows);
  }
  return statistics;
}

Result<RankedRows> read_knowledge(Connection& db, std::string_view expression, std::uint32_t row_limit,
                                  const TextIndex* index) {
  // Asked by the scoring function, during the steps below, at the first
  // knowledge row that matches.
  const Bm25Reference turns = [&db, index](const QueryPhrases& phrases) {
    return episode_statistics(db, phrases, index);
  };
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kKnowledgeSelect));
  TARNU_TRY(stmt.bind_all(expression, row_limit));
  TARNU_TRY(stmt.bind_pointer(3, const_cast<Bm25Reference*>(&turns), kBm25ReferenceType));
  return read_ranked(stmt, knowledge_node);
}

// The turns matching `expression` that pass `filter` and, while it is
// inactive, the knowledge merged in by rank (a turn before knowledge of equal
// rank), cut to `row_limit` rows.
Result<RankedRows> read_matches(Connection& db, const std::string& sql, std::string_view expression,
                                std::uint32_t row_limit, const TurnFilter& filter, TextIndex* index) {
  TARNU_ASSIGN_OR_RETURN(RankedRows turns, read_episodes(db, sql, expression, row_limit, filter, index));
  if (filter.active()) return turns;
  TARNU_ASSIGN_OR_RETURN(RankedRows knowledge, read_knowledge(db, expression, row_limit, index));
  if (knowledge.rows.empty()) {
    turns.complete = turns.complete && knowledge.complete;
    return turns;
  }
  RankedRows merged;
  merged.rows.reserve(turns.rows.size() + knowledge.rows.size());
  // A stable merge: of equal ranks, the first range's (the turns') go first.
  std::ranges::merge(turns.rows, knowledge.rows, std::back_inserter(merged.rows), {}, &RankedRow::rank,
                     &RankedRow::rank);
  if (merged.rows.size() > row_limit) merged.rows.resize(row_limit);
  merged.complete = turns.complete && knowledge.complete;
  return merged;
}

std::uint32_t saturating_triple(std::uint32_t limit) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return limit > kMax / 3 ? kMax : limit * 3;
}

}  // namespace

Result<std::vector<Bm25Hit>> search_bm25(Connection& db, std::string_view text, std::uint32_t limit,
                                         const Query& query, TextIndex* index) {
  if (trim_unicode_white_space(text).empty()) return std::vector<Bm25Hit>{};
  const std::string expression = sanitize_match_text(text);
  if (expression.empty()) return std::vector<Bm25Hit>{};

  // The time window and the session select turns; knowledge has neither.
  const TurnFilter filter = TurnFilter::of(query.context);
  const std::string sql = statement_text(filter);
  const std::uint32_t row_limit = saturating_triple(limit);
  TARNU_ASSIGN_OR_RETURN(RankedRows read, read_matches(db, sql, expression, row_limit, filter, index));

  // Every word required is the right reading of a keyword query, but a
  // question rarely has all its words in one memory. Retry with any of its
  // words that carry meaning allowed, in any of their forms, unless the text
  // speaks the full-text engine's operators itself.
  if (read.rows.empty() && read.complete) {
    TARNU_ASSIGN_OR_RETURN(const std::optional<std::string> any,
                           any_word_expression(db, expression, index, !filter.active()));
    if (any.has_value()) {
      TARNU_ASSIGN_OR_RETURN(read, read_matches(db, sql, *any, row_limit, filter, index));
      TARNU_ASSIGN_OR_RETURN(read.rows, share_with_neighbours(db, read.rows, filter, row_limit));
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
    hits.push_back({row.node, equal ? 1.0 : 1.0 - (row.rank - min) / (max - min)});
  }
  return hits;
}

}  // namespace tarnu
