#include "engine/src/copies/text_index.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <string>

#include "engine/src/fts_tokenizer.hpp"
#include "engine/src/copies/change_counters.hpp"
#include "engine/src/copies/text_postings.hpp"

// Which expressions the copy answers
// ==================================
//
// FTS5 reads a match expression as barewords (runs of ASCII letters and
// digits, '_', 0x1A and every byte above 0x7F) separated by ' ', '\t', '\n'
// and '\r'; the barewords OR, AND and NOT are operators; each other bareword
// is a phrase of the tokens the tokenizer makes of it. The copy answers an
// expression that is nothing but barewords, each making exactly one token,
// either with no operator (all phrases required) or with OR between every
// two (any phrase). Everything else (another byte, which FTS5 may reject or
// read as syntax; AND or NOT; OR anywhere else; a bareword of no token or of
// several, a phrase) is left to the statement.
//
// Following the turns
// ===================
//
// As the vector index follows the embeddings (vector_index.cpp): the copy
// remembers the counter it last read (`seen`) and the largest row id it read
// (`max_id`). Equal counters: current, at the cost of that one read.
// Otherwise, within one read transaction, so that every read sees the same
// committed state: rewrites moved, a whole load; else deletions moved, every
// id still in the table is read and the documents gone leave; then every
// turn above max_id is read. Last, in the same snapshot, the full-text
// index's own row and token totals are compared with the copy's; if they
// differ, the copy is not the index's (a file whose index was built another
// way) and is dropped until the counter moves again.

namespace tarnu {
namespace {

// FTS5 indexes a stored value as its text, and NULL as an empty text.
constexpr std::string_view kSelectAll =
    "SELECT id, coalesce(CAST(content AS TEXT), ''), timestamp, session_id FROM episodes ORDER BY id";
constexpr std::string_view kSelectAfter =
    "SELECT id, coalesce(CAST(content AS TEXT), ''), timestamp, session_id FROM episodes WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSelectIds = "SELECT id FROM episodes ORDER BY id";

bool is_fts_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_bareword_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ||
         b == 0x1A;
}

struct ParsedExpression {
  std::vector<std::string_view> words;
  TextMatch match = TextMatch::kAllPhrases;
};

std::optional<ParsedExpression> parse_expression(std::string_view expression) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < expression.size();) {
    if (is_fts_space(expression[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < expression.size() && !is_fts_space(expression[end])) {
      if (!is_bareword_byte(expression[end])) return std::nullopt;
      ++end;
    }
    pieces.push_back(expression.substr(i, end - i));
    i = end;
  }
  if (pieces.empty()) return std::nullopt;
  ParsedExpression parsed;
  const bool any = pieces.size() >= 3 && pieces[1] == "OR";
  parsed.match = any ? TextMatch::kAnyPhrase : TextMatch::kAllPhrases;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const bool is_operator = piece == "OR" || piece == "AND" || piece == "NOT";
    const bool operator_place = any && i % 2 == 1;
    if (operator_place) {
      if (piece != "OR") return std::nullopt;
      continue;
    }
    if (is_operator) return std::nullopt;
    parsed.words.push_back(piece);
  }
  if (any && pieces.size() % 2 == 0) return std::nullopt;  // ends with OR
  return parsed;
}

bool add_document_token(void* postings, std::string_view token) {
  try {
    static_cast<TextPostings*>(postings)->add_token(token);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

struct WordTokens {
  std::size_t count = 0;
  std::string first;
};

bool note_query_token(void* tokens, std::string_view token) {
  auto* word = static_cast<WordTokens*>(tokens);
  try {
    if (word->count++ == 0) word->first = token;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

struct TextIndex::Copy {
  // The connection the copy follows; another one starts it afresh.
  const void* attached = nullptr;
  std::optional<FtsTokenizer> tokenizer;
  TextCopyState state = TextCopyState::kUnloaded;
  // kLoaded and kDisagrees: the counter when the copy last looked.
  TableChanges seen;
  // The largest row id read, while anything was.
  std::optional<std::int64_t> max_id;
  TextPostings postings;
  std::size_t full_loads = 0;
  // Whether the last search was answered from the copy.
  bool answered = false;

  void release(TextCopyState to) noexcept {
    postings.clear();
    max_id.reset();
    state = to;
  }

  // Reads the rows of `stmt` (id, text, timestamp, session; ids ascending
  // above every id held) into the postings.
  Status read_rows(Statement& stmt) {
    for (;;) {
      TARNU_ASSIGN_OR_RETURN(const bool has_row, stmt.step());
      if (!has_row) return ok();
      std::int64_t id = 0;
      std::string_view text;
      std::int64_t timestamp = 0;
      std::string_view session;
      TARNU_TRY(stmt.row().read_all(id, text, timestamp, session));
      postings.begin_document(id, timestamp, session);
      max_id = id;
      TARNU_TRY(tokenizer->tokenize(text, FtsTokenizer::Purpose::kDocument, add_document_token, &postings));
      postings.end_document();
    }
  }

  Status load_all(Connection& db) {
    release(TextCopyState::kUnloaded);
    ++full_loads;
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAll));
    TARNU_TRY(read_rows(stmt));
    postings.shrink_to_fit();
    state = TextCopyState::kLoaded;
    return ok();
  }

  Status drop_deleted(Connection& db) {
    TARNU_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids,
                           db.query_rows(kSelectIds, [](const Row& row) { return row.get<std::int64_t>(0); }));
    postings.remove_if([&ids](std::int64_t id) { return !std::ranges::binary_search(ids, id); });
    return ok();
  }

  Status append_after(Connection& db) {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAfter));
    TARNU_TRY(stmt.bind_all(max_id.value_or(std::numeric_limits<std::int64_t>::min())));
    return read_rows(stmt);
  }

  // Whether the copy holds as many rows and tokens as the full-text index.
  Result<bool> agrees_with_index(Connection& db) const {
    TARNU_ASSIGN_OR_RETURN(const FtsTotals totals, turn_index_totals(db));
    return totals.rows == static_cast<std::int64_t>(postings.documents()) &&
           totals.tokens == postings.total_tokens();
  }

  // Brings the copy up to date; false when it cannot be (it then holds
  // nothing, or what it held before).
  Result<bool> sync(Connection& db) {
    // Unchanged turns cost the one read.
    TARNU_ASSIGN_OR_RETURN(const TableChanges last, read_table_changes(db, CountedTable::kEpisodes));
    if (state != TextCopyState::kUnloaded && last == seen) return state == TextCopyState::kLoaded;
    return read_transaction(db, [this](Connection& conn) -> Result<bool> {
      TARNU_ASSIGN_OR_RETURN(const TableChanges now, read_table_changes(conn, CountedTable::kEpisodes));
      if (state != TextCopyState::kLoaded || now.rewrites != seen.rewrites) {
        TARNU_TRY(load_all(conn));
      } else if (now != seen) {
        if (now.deletions != seen.deletions) TARNU_TRY(drop_deleted(conn));
        TARNU_TRY(append_after(conn));
      }
      TARNU_ASSIGN_OR_RETURN(const bool agrees, agrees_with_index(conn));
      seen = now;
      if (!agrees) release(TextCopyState::kDisagrees);
      return agrees;
    });
  }

  // The term of each word, or absent when a word is not one token.
  Result<std::optional<std::vector<TextPostings::TermId>>> terms_of(const std::vector<std::string_view>& words) {
    std::vector<TextPostings::TermId> terms;
    for (const std::string_view word : words) {
      WordTokens tokens;
      TARNU_TRY(tokenizer->tokenize(word, FtsTokenizer::Purpose::kQuery, note_query_token, &tokens));
      if (tokens.count != 1) return std::nullopt;
      terms.push_back(postings.find(tokens.first));
    }
    return terms;
  }

  Result<std::optional<std::vector<RankedDocument>>> search(Connection& db, std::string_view expression,
                                                            std::uint32_t limit, const TurnFilter& filter) {
    if (db.in_transaction()) return std::nullopt;
    const std::optional<ParsedExpression> parsed = parse_expression(expression);
    if (!parsed.has_value()) return std::nullopt;
    if (attached != db.handle()) {
      release(TextCopyState::kUnloaded);
      tokenizer.reset();
      attached = db.handle();
    }
    if (!tokenizer.has_value()) {
      TARNU_ASSIGN_OR_RETURN(FtsTokenizer made, FtsTokenizer::create(db));
      tokenizer.emplace(std::move(made));
    }
    const Result<bool> current = sync(db);
    if (!current.has_value()) {
      // A failure half-way leaves rows of unknown standing.
      release(TextCopyState::kUnloaded);
      return std::unexpected(current.error());
    }
    if (!*current) return std::nullopt;
    TARNU_ASSIGN_OR_RETURN(const std::optional<std::vector<TextPostings::TermId>> terms, terms_of(parsed->words));
    if (!terms.has_value()) return std::nullopt;
    answered = true;
    return rank_documents(postings, *terms, parsed->match, limit, filter);
  }
};

TextIndex::TextIndex() : copy_(std::make_unique<Copy>()) {}
TextIndex::~TextIndex() = default;

std::optional<std::vector<RankedDocument>> TextIndex::search(Connection& db, std::string_view expression,
                                                             std::uint32_t limit, const TurnFilter& filter) {
  copy_->answered = false;
  try {
    Result<std::optional<std::vector<RankedDocument>>> found = copy_->search(db, expression, limit, filter);
    if (found.has_value()) return std::move(*found);
  } catch (const std::bad_alloc&) {
    copy_->answered = false;
  }
  copy_->release(TextCopyState::kUnloaded);
  return std::nullopt;
}

std::optional<Bm25Statistics> TextIndex::statistics(const QueryPhrases& phrases) const {
  if (!copy_->answered) return std::nullopt;
  const TextPostings& postings = copy_->postings;
  Bm25Statistics statistics{static_cast<std::int64_t>(postings.documents()), postings.total_tokens(), {}};
  for (const std::vector<std::string>& phrase : phrases) {
    if (phrase.size() != 1) return std::nullopt;
    const TextPostings::TermId term = postings.find(phrase.front());
    statistics.phrase_rows.push_back(
        term == TextPostings::kNoTerm ? 0 : static_cast<std::int64_t>(postings.postings(term).docs.size()));
  }
  return statistics;
}

TextCopyState TextIndex::state() const { return copy_->state; }
std::size_t TextIndex::full_loads() const { return copy_->full_loads; }
std::size_t TextIndex::memory_bytes() const { return copy_->postings.bytes(); }

}  // namespace tarnu
