#include "engine/src/copies/text_index.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <string>

#include "engine/src/fts_tokenizer.hpp"
#include "engine/src/copies/change_counters.hpp"
#include "engine/src/copies/table_follower.hpp"
#include "engine/src/copies/term_stems.hpp"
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
// By the protocol of table_follower.hpp, over the turns' counter
// (episode_changes). The search needs nothing but the copy, so a copy whose
// counter is unchanged answers without a transaction. After every load and
// catch-up, in the same snapshot, the full-text index's own row and token
// totals are compared with the copy's (verify); if they differ, the copy is
// not the index's (a file whose index was built another way) and is given up
// until the counter moves again.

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

struct TextIndex::Copy final : FollowedCopy {
  TableFollower follower{CountedTable::kEpisodes, *this, FollowerWork::kReadsCopyOnly};
  // Tied to the connection the follower is attached to.
  std::optional<FtsTokenizer> tokenizer;
  // The largest row id read, while anything was.
  std::optional<std::int64_t> max_id;
  TextPostings postings;
  // The postings' terms by stem, grouped on the first lookup.
  TermStems stems;
  // Whether the last search was answered from the copy.
  bool answered = false;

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

  // --- FollowedCopy ---------------------------------------------------------

  Result<bool> load_all(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAll));
    TARNU_TRY(read_rows(stmt));
    postings.shrink_to_fit();
    return true;
  }

  Status drop_deleted(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(std::vector<std::int64_t> ids,
                           db.query_all(kSelectIds, [](const Row& row) { return row.get<std::int64_t>(0); }));
    postings.remove_if([&ids](std::int64_t id) { return !std::ranges::binary_search(ids, id); });
    return ok();
  }

  Result<bool> append_after(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(Statement stmt, db.prepare(kSelectAfter));
    TARNU_TRY(stmt.bind_all(max_id.value_or(std::numeric_limits<std::int64_t>::min())));
    TARNU_TRY(read_rows(stmt));
    return true;
  }

  // Whether the copy holds as many rows and tokens as the full-text index.
  Result<bool> verify(Connection& db) override {
    TARNU_ASSIGN_OR_RETURN(const FtsTotals totals, turn_index_totals(db));
    return totals.rows == static_cast<std::int64_t>(postings.documents()) &&
           totals.tokens == postings.total_tokens();
  }

  // Any change may have brought the table and its index together again.
  Result<bool> retry_worthwhile(Connection&, const TableChanges&, const TableChanges&) override { return true; }

  void release() noexcept override {
    stems.clear();
    postings.clear();
    max_id.reset();
  }

  bool holds_nothing() const noexcept override { return postings.documents() == 0 && !max_id.has_value(); }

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

  // Whether the copy can be used on `db` now: never inside a transaction,
  // which may hold rows the copy does not; the tokenizer made on first use.
  Result<bool> usable(Connection& db) {
    if (db.in_transaction()) return false;
    if (follower.attach(db)) tokenizer.reset();
    if (!tokenizer.has_value()) {
      TARNU_ASSIGN_OR_RETURN(FtsTokenizer made, FtsTokenizer::create(db));
      tokenizer.emplace(std::move(made));
    }
    return true;
  }

  using Forms = std::optional<std::vector<std::vector<std::string>>>;

  Result<Forms> terms_with_stems(Connection& db, std::span<const std::string> wanted) {
    TARNU_ASSIGN_OR_RETURN(const bool can, usable(db));
    if (!can) return Forms();
    TARNU_ASSIGN_OR_RETURN(std::optional<Forms> found, follower.follow(db, [&](Connection&) -> Result<Forms> {
      stems.catch_up(postings);
      std::vector<std::vector<std::string>> forms;
      forms.reserve(wanted.size());
      for (const std::string& stem : wanted) {
        std::vector<std::string>& terms = forms.emplace_back();
        for (const TextPostings::TermId term : stems.terms(stem)) {
          if (!postings.postings(term).docs.empty()) terms.emplace_back(postings.term_text(term));
        }
        std::ranges::sort(terms);
      }
      return Forms(std::move(forms));
    }));
    if (!found.has_value()) return Forms();  // given up
    return std::move(*found);
  }

  Result<std::optional<std::vector<RankedDocument>>> search(Connection& db, std::string_view expression,
                                                            std::uint32_t limit, const TurnFilter& filter) {
    using Ranked = std::optional<std::vector<RankedDocument>>;
    const std::optional<ParsedExpression> parsed = parse_expression(expression);
    if (!parsed.has_value()) return Ranked();
    TARNU_ASSIGN_OR_RETURN(const bool can, usable(db));
    if (!can) return Ranked();
    TARNU_ASSIGN_OR_RETURN(std::optional<Ranked> found, follower.follow(db, [&](Connection&) -> Result<Ranked> {
      TARNU_ASSIGN_OR_RETURN(const std::optional<std::vector<TextPostings::TermId>> terms, terms_of(parsed->words));
      if (!terms.has_value()) return Ranked();
      answered = true;
      return Ranked(rank_documents(postings, *terms, parsed->match, limit, filter));
    }));
    if (!found.has_value()) return Ranked();  // given up
    return std::move(*found);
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
  // A failure half-way leaves rows of unknown standing.
  copy_->follower.drop(CopyState::kUnloaded);
  return std::nullopt;
}

std::optional<std::vector<std::vector<std::string>>> TextIndex::terms_with_stems(Connection& db,
                                                                                 std::span<const std::string> stems) {
  try {
    Result<Copy::Forms> found = copy_->terms_with_stems(db, stems);
    if (found.has_value()) return std::move(*found);
  } catch (const std::bad_alloc&) {
  }
  copy_->stems.clear();
  copy_->follower.drop(CopyState::kUnloaded);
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

CopyState TextIndex::state() const { return copy_->follower.state(); }
const TableChanges& TextIndex::seen_changes() const { return copy_->follower.seen(); }
std::size_t TextIndex::full_loads() const { return copy_->follower.full_loads(); }
std::size_t TextIndex::memory_bytes() const { return copy_->postings.bytes() + copy_->stems.bytes(); }

}  // namespace tarnu
