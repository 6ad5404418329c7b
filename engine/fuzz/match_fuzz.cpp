// The full-text query path over arbitrary bytes: sanitize_match_text, the
// any-word expression of the second search, and search_bm25, run against an
// in-memory memory with the real schema (opened by the engine's own code).
//
// Properties:
// - the match expression is valid UTF-8, holds only letters and numbers of
//   any script, private-use characters and the four separators (space, tab,
//   line feed, carriage return), has no white space at its ends, and is
//   empty exactly when the text has no letter, number or private-use
//   character;
// - the full-text engine accepts it (MATCH steps to the end without an
//   error) unless one of its words is an operator word, AND, OR or NOT,
//   which search_bm25 documents as a possible syntax error; the any-word
//   expression is always accepted;
// - search_bm25 never fails here, answers the same with the in-memory copy of
//   the turns' index as without it, scores lie in [0, 1] best first, and a turn
//   whose content is the text is found by it whenever the text uses no
//   operator word and the index holds every token of its match expression
//   among the turn's own tokens (the tokenizer's tables are those of Unicode
//   6.1, so it reads characters assigned since, such as most emoji, as parts
//   of words, and bytes that are not UTF-8 as characters: the sanitiser
//   splits words at both, and the turn's own text then finds it only
//   through the words that remain whole);
// - beside them, the other two text helpers of retrieval: the words of
//   split_on_unicode_white_space are non-empty, in order, free of white
//   space, and leave only white space between them; unicode_lowercase maps
//   character for character (the same count of characters and invalid
//   bytes) and lowercasing twice changes nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fuzz/check.hpp"
#include "engine/src/memory.hpp"
#include "engine/src/retrieval/any_word.hpp"
#include "engine/src/retrieval/bm25.hpp"
#include "engine/src/text/unicode.hpp"
#include "engine/src/store/episodic.hpp"

namespace tarnu {
namespace {

using fuzz::escaped;

// A few turns that every search runs over, so that expressions are matched
// against a populated index rather than an empty one.
constexpr std::string_view kBackground[] = {
    "I'm vegetarian, by the way.",
    "Noted: no meat or fish.",
    "Wir fahren im Sommer nach Köln und dann weiter an die Nordsee.",
    "東京で寿司を食べました",
    "Ο καιρός σήμερα είναι καλός",
    "order 66 AND then NOT or",
};

Tarnu& memory() {
  static Tarnu* const opened = [] {
    Result<Tarnu> memory = Tarnu::open_in_memory();
    TARNU_FUZZ_CHECK(memory.has_value(), memory.error().message());
    Tarnu* m = new Tarnu(std::move(*memory));
    for (const std::string_view text : kBackground) {
      const Result<EpisodeId> stored = store_episode(m->db(), NewEpisode{std::string(text), Role::kUser, "s", 1, {}, {}});
      TARNU_FUZZ_CHECK(stored.has_value(), stored.error().message());
    }
    // The terms the index holds for each row, to tell whether a turn's
    // content gave any token at all.
    const Status vocab =
        m->db().execute_batch("CREATE VIRTUAL TABLE temp.fuzz_terms USING fts5vocab(main, episodes_fts, 'instance')");
    TARNU_FUZZ_CHECK(vocab.has_value(), vocab.error().message());
    return m;
  }();
  return *opened;
}

bool is_operator_word(std::string_view word) { return word == "AND" || word == "OR" || word == "NOT"; }

// MATCH with `expression`, stepped to the end: absent on success, else the error.
std::optional<std::string> match_error(Connection& db, std::string_view expression) {
  Result<Statement> stmt = db.prepare("SELECT rowid FROM episodes_fts WHERE episodes_fts MATCH ?1");
  TARNU_FUZZ_CHECK(stmt.has_value(), stmt.error().message());
  TARNU_FUZZ_CHECK(stmt->bind(1, expression).has_value(), "bind");
  for (;;) {
    Result<bool> stepped = stmt->step();
    if (!stepped.has_value()) return stepped.error().message();
    if (!*stepped) return std::nullopt;
  }
}

void check_expression(std::string_view text, const std::string& expression) {
  bool any_alphanumeric = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character ch = decode_utf8_at(text, i);
    any_alphanumeric = any_alphanumeric || (ch.length != 0 && (is_unicode_alphanumeric(ch.code_point) ||
                                                               is_unicode_private_use(ch.code_point)));
    i += std::max<std::size_t>(1, ch.length);
  }
  TARNU_FUZZ_CHECK(expression.empty() == !any_alphanumeric,
                   "\"" + escaped(text) + "\" gave the expression \"" + escaped(expression) + "\"");

  for (std::size_t i = 0; i < expression.size();) {
    const std::size_t length = utf8_sequence_length(expression, i);
    TARNU_FUZZ_CHECK(length != 0, "invalid UTF-8 in the expression \"" + escaped(expression) + "\" from \"" +
                                      escaped(text) + "\"");
    if (length == 1) {
      const char c = expression[i];
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '\t' || c == '\n' || c == '\r';
      TARNU_FUZZ_CHECK(allowed, "ASCII byte " + std::to_string(static_cast<int>(c)) + " kept in \"" +
                                    escaped(expression) + "\"");
    }
    i += length;
  }
  TARNU_FUZZ_CHECK(trim_unicode_white_space(expression).size() == expression.size(),
                   "untrimmed expression \"" + escaped(expression) + "\"");
}

// The number of characters of `text`, a byte that begins no valid sequence
// counting as one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  return count;
}

void check_text_helpers(std::string_view text) {
  const std::vector<std::string_view> words = split_on_unicode_white_space(text);
  std::size_t at = 0;
  for (const std::string_view word : words) {
    TARNU_FUZZ_CHECK(!word.empty() && word.data() >= text.data() + at && word.data() + word.size() <= text.data() + text.size(),
                     "words of \"" + escaped(text) + "\" out of place");
    const auto offset = static_cast<std::size_t>(word.data() - text.data());
    TARNU_FUZZ_CHECK(is_unicode_blank(text.substr(at, offset - at)),
                     "non-blank text between the words of \"" + escaped(text) + "\"");
    TARNU_FUZZ_CHECK(split_on_unicode_white_space(word).size() == 1,
                     "white space inside the word \"" + escaped(word) + "\"");
    at = offset + word.size();
  }
  TARNU_FUZZ_CHECK(is_unicode_blank(text.substr(at)), "non-blank tail after the words of \"" + escaped(text) + "\"");

  const std::string lower = unicode_lowercase(text);
  TARNU_FUZZ_CHECK(character_count(lower) == character_count(text),
                   "lowercasing \"" + escaped(text) + "\" changed the number of characters: \"" + escaped(lower) + "\"");
  TARNU_FUZZ_CHECK(unicode_lowercase(lower) == lower, "lowercasing \"" + escaped(lower) + "\" again changes it");
}

void check(std::string_view text) {
  Connection& db = memory().db();
  check_text_helpers(text);
  const std::string expression = sanitize_match_text(text);
  check_expression(text, expression);

  const std::vector<std::string_view> words = split_on_unicode_white_space(expression);
  const bool uses_operators = std::ranges::any_of(words, is_operator_word);
  if (!expression.empty()) {
    const std::optional<std::string> error = match_error(db, expression);
    TARNU_FUZZ_CHECK(!error.has_value() || uses_operators,
                     "MATCH \"" + escaped(expression) + "\" failed: " + error.value_or(""));
  }
  const Result<std::optional<std::string>> any = any_word_expression(db, expression, nullptr, true);
  TARNU_FUZZ_CHECK(any.has_value(), "any-word expression for \"" + escaped(expression) + "\": " +
                                        (any.has_value() ? "" : any.error().message()));
  if (any->has_value()) {
    TARNU_FUZZ_CHECK(!uses_operators, "any-word expression for \"" + escaped(expression) + "\"");
    const std::optional<std::string> error = match_error(db, **any);
    TARNU_FUZZ_CHECK(!error.has_value(), "MATCH \"" + escaped(**any) + "\" failed: " + error.value_or(""));
    // The in-memory copy gives the same expression as the vocabularies.
    const Result<std::optional<std::string>> copied =
        any_word_expression(db, expression, &memory().text_index(), true);
    TARNU_FUZZ_CHECK(copied.has_value() && *copied == *any,
                     "the copy's any-word expression for \"" + escaped(expression) + "\" differs");
  }

  // The text as a stored turn of its own, found by its own words.
  const Result<EpisodeId> id = store_episode(db, NewEpisode{std::string(text), Role::kUser, "fuzz", 2, {}, {}});
  TARNU_FUZZ_CHECK(id.has_value(), "storing \"" + escaped(text) + "\": " + id.error().message());
  // The expression's tokens, from a second turn holding it, that the turn
  // itself lacks.
  const Result<EpisodeId> probe = store_episode(db, NewEpisode{expression, Role::kUser, "fuzz", 2, {}, {}});
  TARNU_FUZZ_CHECK(probe.has_value(), probe.error().message());
  const Result<std::int64_t> missing = db.query_value<std::int64_t>(
      "SELECT count(*) FROM temp.fuzz_terms p WHERE p.doc = ?2 "
      "AND NOT EXISTS (SELECT 1 FROM temp.fuzz_terms t WHERE t.doc = ?1 AND t.term = p.term)",
      *id, *probe);
  TARNU_FUZZ_CHECK(missing.has_value(), missing.error().message());
  const Result<std::int64_t> tokens =
      db.query_value<std::int64_t>("SELECT count(*) FROM temp.fuzz_terms WHERE doc = ?1", *probe);
  TARNU_FUZZ_CHECK(tokens.has_value(), tokens.error().message());
  const Status unprobed = db.execute_batch("DELETE FROM episodes WHERE id = " + std::to_string(*probe));
  TARNU_FUZZ_CHECK(unprobed.has_value(), unprobed.error().message());

  const Result<std::vector<Bm25Hit>> hits = search_bm25(db, text, 10, Query{});
  TARNU_FUZZ_CHECK(hits.has_value(), "search_bm25 \"" + escaped(text) + "\": " + hits.error().message());
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const double score = (*hits)[i].score;
    TARNU_FUZZ_CHECK(score >= 0.0 && score <= 1.0, "score " + std::to_string(score));
    TARNU_FUZZ_CHECK(i == 0 || (*hits)[i - 1].score >= score, "hits out of order for \"" + escaped(text) + "\"");
  }
  // The same search through the in-memory copy of the turns' index, which
  // follows every turn stored and deleted around it: the same hits, scores
  // equal to the bit.
  const Result<std::vector<Bm25Hit>> copied = search_bm25(db, text, 10, Query{}, &memory().text_index());
  TARNU_FUZZ_CHECK(copied.has_value() && *copied == *hits,
                   "the text index answers \"" + escaped(text) + "\" otherwise than the full-text statement");
  if (!uses_operators && *tokens > 0 && *missing == 0) {
    // At most 7 turns are stored, below the limit of 10: the turn cannot be
    // crowded out.
    const NodeRef turn{NodeKind::kEpisode, *id};
    const bool found = std::ranges::any_of(*hits, [&](const Bm25Hit& hit) { return hit.node == turn; });
    TARNU_FUZZ_CHECK(found, "the turn \"" + escaped(text) + "\" is not found by its own text (expression \"" +
                                escaped(expression) + "\")");
  }
  const Status removed = db.execute_batch("DELETE FROM episodes WHERE session_id = 'fuzz'");
  TARNU_FUZZ_CHECK(removed.has_value(), removed.error().message());
}

}  // namespace
}  // namespace tarnu

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnu::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
