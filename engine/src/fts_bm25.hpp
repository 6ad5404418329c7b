// BM25 for full-text indexes whose rows must be ranked on one scale with
// another index's rows: two auxiliary functions of FTS5, registered on a
// connection, that the full-text retriever calls from its statements.
//
//   tarnu_bm25(index, ?reference)
//     The row's BM25 value, computed exactly as FTS5's own bm25() computes
//     it (no column weights, k1 = 1.2, b = 0.75, lower is better), with the
//     row count, the average row length and the per-phrase numbers of
//     matching rows that `reference` (a Bm25Reference bound with
//     bind_pointer and kBm25ReferenceType) supplies for the query's phrases,
//     or the index's own when it supplies none or none is bound (then it is
//     exactly bm25(index)). The reference is asked once
//     per statement run, at the first row that matches, so a search in which
//     nothing matches never asks.
//
//   tarnu_fts_totals(index, ?totals)
//     Writes the index's row count and token total into the FtsTotals bound
//     with bind_pointer and kFtsTotalsType; yields NULL. One row of any
//     statement over the index is enough.
//
// This unit and db.cpp are the only places that speak SQLite's C interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/error.hpp"

namespace tarnu {

inline constexpr char kBm25ReferenceType[] = "tarnu_bm25_reference";
inline constexpr char kFtsTotalsType[] = "tarnu_fts_totals";

// What BM25 weighs a match by, taken from some full-text index.
struct Bm25Statistics {
  std::int64_t rows = 0;    // rows in the index, at least 1
  std::int64_t tokens = 0;  // tokens in all of them
  // For each phrase of the query, in order: the rows holding it.
  std::vector<std::int64_t> phrase_rows;
};

// The tokens of a query's phrases as the index's tokenizer produced them
// (lowercased, diacritics folded), one list per phrase, in query order.
using QueryPhrases = std::vector<std::vector<std::string>>;

// Supplies the statistics for a query's phrases (phrase_rows must hold one
// count per phrase), or nothing to score with the index's own; an error fails
// the statement's step.
using Bm25Reference = std::function<Result<std::optional<Bm25Statistics>>(const QueryPhrases&)>;

// An index's size, as tarnu_fts_totals writes it.
struct FtsTotals {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};

// The pieces of FTS5's bm25() (k1 = 1.2, b = 0.75, no column weights), each
// computed as FTS5 computes it, so that a score assembled from them is FTS5's
// to the bit: a row's BM25 value is -1.0 times the sum, in phrase order, of
// bm25_term(idf of the phrase, occurrences of the phrase in the row, the
// row's length norm). Compiled without contraction into fused multiply-adds,
// as FTS5 is.
//
// The IDF of a phrase that `hits` of the index's `rows` rows hold, floored at
// 1e-6 for phrases that most rows hold.
double bm25_idf(std::int64_t rows, std::int64_t hits);
// k1 x (1 - b + b x length / average_length): a row's share of the
// denominator, the same for each phrase.
double bm25_length_norm(double length, double average_length);
// One phrase's contribution: idf x (f x (k1 + 1)) / (f + length_norm); 0.0
// exactly when f is 0.
double bm25_term(double idf, double frequency, double length_norm);

// The turns' full-text index's size, read through tarnu_fts_totals: all zero
// while it holds no row.
Result<FtsTotals> turn_index_totals(Connection& db);

// Registers both functions on `db`. Returns the library's failure, such as a
// build without FTS5.
Status register_fts_functions(Connection& db);

// The vocabularies of the two full-text indexes, as the connection's
// temporary fts5vocab tables temp.episode_terms and temp.knowledge_terms
// (term, doc, cnt: one row per term that some row holds, in ascending byte
// order, a range on term answered from the index). Temporary, so nothing is
// written to the memory's file; made once per connection, before the indexes
// need exist.
Status create_term_vocabularies(Connection& db);

}  // namespace tarnu
