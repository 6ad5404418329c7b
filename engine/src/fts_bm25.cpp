#include "engine/src/fts_bm25.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/src/fts_api.hpp"

namespace tarnu {
namespace {

// What one statement run weighs its rows by, made at its first row and kept
// by FTS5 with the cursor (auxiliary data) until the run ends.
struct QueryWeights {
  double average_length = 0.0;
  std::vector<double> idf;        // one per phrase
  std::vector<double> frequency;  // one per phrase, the current row's counts
};

Result<QueryPhrases> query_phrases(const Fts5ExtensionApi* api, Fts5Context* fts) {
  QueryPhrases phrases(static_cast<std::size_t>(api->xPhraseCount(fts)));
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const int phrase = static_cast<int>(i);
    const int size = api->xPhraseSize(fts, phrase);
    for (int token = 0; token < size; ++token) {
      const char* text = nullptr;
      int length = 0;
      TARNU_TRY(fts_status(api->xQueryToken(fts, phrase, token, &text, &length)));
      phrases[i].emplace_back(text, static_cast<std::size_t>(length));
    }
  }
  return phrases;
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<std::int64_t*>(rows);
  return SQLITE_OK;
}

// The statistics FTS5's bm25() reads from the index the cursor runs over.
Result<Bm25Statistics> own_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, std::size_t phrases) {
  Bm25Statistics statistics;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  TARNU_TRY(fts_status(api->xRowCount(fts, &rows)));
  TARNU_TRY(fts_status(api->xColumnTotalSize(fts, -1, &tokens)));
  statistics.rows = rows;
  statistics.tokens = tokens;
  for (std::size_t i = 0; i < phrases; ++i) {
    std::int64_t hits = 0;
    TARNU_TRY(fts_status(api->xQueryPhrase(fts, static_cast<int>(i), &hits, count_row)));
    statistics.phrase_rows.push_back(hits);
  }
  return statistics;
}

Result<std::unique_ptr<QueryWeights>> make_weights(const Fts5ExtensionApi* api, Fts5Context* fts,
                                                   const Bm25Reference* reference) {
  TARNU_ASSIGN_OR_RETURN(const QueryPhrases phrases, query_phrases(api, fts));
  std::optional<Bm25Statistics> statistics;
  if (reference != nullptr) {
    TARNU_ASSIGN_OR_RETURN(statistics, (*reference)(phrases));
  }
  if (!statistics.has_value()) {
    TARNU_ASSIGN_OR_RETURN(statistics, own_statistics(api, fts, phrases.size()));
  }
  if (statistics->phrase_rows.size() != phrases.size()) {
    return std::unexpected(TarnuError::database("", "tarnu_bm25: the reference counts other phrases"));
  }

  // The arithmetic of FTS5's bm25(), operation for operation, so that a row
  // scored here and an equal row scored by FTS5 get the same double.
  auto weights = std::make_unique<QueryWeights>();
  const std::int64_t rows = statistics->rows;
  weights->average_length = static_cast<double>(statistics->tokens) / static_cast<double>(rows);
  for (const std::int64_t hits : statistics->phrase_rows) weights->idf.push_back(bm25_idf(rows, hits));
  weights->frequency.assign(phrases.size(), 0.0);
  return weights;
}

void destroy_weights(void* weights) { delete static_cast<QueryWeights*>(weights); }

Result<QueryWeights*> weights_of_run(const Fts5ExtensionApi* api, Fts5Context* fts, const Bm25Reference* reference) {
  if (void* kept = api->xGetAuxdata(fts, 0)) return static_cast<QueryWeights*>(kept);
  TARNU_ASSIGN_OR_RETURN(std::unique_ptr<QueryWeights> made, make_weights(api, fts, reference));
  QueryWeights* weights = made.get();
  // FTS5 owns the weights from here on, and destroys them itself when it
  // cannot keep them.
  TARNU_TRY(fts_status(api->xSetAuxdata(fts, made.release(), destroy_weights)));
  return weights;
}

Result<double> bm25_of_row(const Fts5ExtensionApi* api, Fts5Context* fts, const Bm25Reference* reference) {
  TARNU_ASSIGN_OR_RETURN(QueryWeights* const weights, weights_of_run(api, fts, reference));
  std::vector<double>& frequency = weights->frequency;
  std::ranges::fill(frequency, 0.0);
  int instances = 0;
  TARNU_TRY(fts_status(api->xInstCount(fts, &instances)));
  for (int i = 0; i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    TARNU_TRY(fts_status(api->xInst(fts, i, &phrase, &column, &offset)));
    frequency[static_cast<std::size_t>(phrase)] += 1.0;
  }
  int size = 0;
  TARNU_TRY(fts_status(api->xColumnSize(fts, -1, &size)));
  const double length = static_cast<double>(size);

  const double norm = bm25_length_norm(length, weights->average_length);
  double score = 0.0;
  for (std::size_t i = 0; i < frequency.size(); ++i) score += bm25_term(weights->idf[i], frequency[i], norm);
  return -1.0 * score;
}

void fail(sqlite3_context* context, const TarnuError& error) {
  const std::string message = error.message();
  sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
}

// Nothing may unwind into the library: an exception (an allocation failing)
// becomes the call's out-of-memory error.
void bm25_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                   sqlite3_value** values) {
  try {
    const auto* reference =
        count > 0 ? static_cast<const Bm25Reference*>(sqlite3_value_pointer(values[0], kBm25ReferenceType))
                  : nullptr;
    const Result<double> score = bm25_of_row(api, fts, reference);
    if (score.has_value()) {
      sqlite3_result_double(context, *score);
    } else {
      fail(context, score.error());
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

void totals_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                     sqlite3_value** values) {
  auto* totals = count > 0 ? static_cast<FtsTotals*>(sqlite3_value_pointer(values[0], kFtsTotalsType)) : nullptr;
  if (totals == nullptr) return fail(context, TarnuError::database("", "tarnu_fts_totals: no totals bound"));
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  const Status read = [&]() -> Status {
    TARNU_TRY(fts_status(api->xRowCount(fts, &rows)));
    return fts_status(api->xColumnTotalSize(fts, -1, &tokens));
  }();
  if (!read.has_value()) return fail(context, read.error());
  *totals = FtsTotals{rows, tokens};
  sqlite3_result_null(context);
}

}  // namespace

// FTS5's bm25(), operation for operation: its constants, its floor for the
// IDF of a phrase that most rows hold, and the order of its arithmetic.
namespace {
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kMinimumIdf = 1e-6;
}  // namespace

double bm25_idf(std::int64_t rows, std::int64_t hits) {
  const double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? kMinimumIdf : idf;
}

double bm25_length_norm(double length, double average_length) {
  return kK1 * (1 - kB + kB * length / average_length);
}

double bm25_term(double idf, double frequency, double length_norm) {
  return idf * ((frequency * (kK1 + 1.0)) / (frequency + length_norm));
}

// FTS5 hands its interface out through a pointer that `SELECT fts5(?1)`
// writes, to a caller that binds where to write it.
Result<fts5_api*> fts5_interface(Connection& db) {
  fts5_api* api = nullptr;
  TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare_uncached("SELECT fts5(?1)"));
  TARNU_TRY(stmt.bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr"));
  TARNU_TRY(stmt.step());
  // xQueryToken, which the scoring needs, came with the third version.
  if (api == nullptr || api->iVersion < 3) {
    return std::unexpected(TarnuError::database("", "this SQLite has no FTS5 of version 3 or later"));
  }
  return api;
}

Status fts_status(int rc) {
  if (rc == SQLITE_OK) return ok();
  return std::unexpected(sqlite_error(nullptr, rc));
}

Result<FtsTotals> turn_index_totals(Connection& db) {
  FtsTotals totals;
  TARNU_ASSIGN_OR_RETURN(Statement stmt,
                         db.prepare("SELECT tarnu_fts_totals(episodes_fts, ?1) FROM episodes_fts LIMIT 1"));
  TARNU_TRY(stmt.bind_pointer(1, &totals, kFtsTotalsType));
  TARNU_TRY(stmt.run());
  return totals;
}

Status register_fts_functions(Connection& db) {
  TARNU_ASSIGN_OR_RETURN(fts5_api* const api, fts5_interface(db));
  TARNU_TRY(fts_status(api->xCreateFunction(api, "tarnu_bm25", nullptr, bm25_function, nullptr)));
  return fts_status(api->xCreateFunction(api, "tarnu_fts_totals", nullptr, totals_function, nullptr));
}

Status create_term_vocabularies(Connection& db) {
  return db.execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.episode_terms USING fts5vocab(main, episodes_fts, row);\n"
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.knowledge_terms USING fts5vocab(main, knowledge_fts, row);");
}

}  // namespace tarnu
