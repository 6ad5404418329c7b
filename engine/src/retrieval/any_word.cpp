#include "engine/src/retrieval/any_word.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "engine/src/fts_tokenizer.hpp"
#include "engine/src/text/stem.hpp"
#include "engine/src/text/stop_words.hpp"
#include "engine/src/text/unicode.hpp"

namespace tarnu {

namespace {

// The terms from ?1 up to ?2 that some row holds; fts5vocab answers a range
// on its term column from the index's own ordering.
constexpr std::string_view kEpisodeTerms =
    "SELECT term FROM temp.episode_terms WHERE term >= ?1 AND term < ?2 AND doc > 0";
constexpr std::string_view kKnowledgeTerms =
    "SELECT term FROM temp.knowledge_terms WHERE term >= ?1 AND term < ?2 AND doc > 0";

bool is_operator_word(std::string_view word) { return word == "AND" || word == "OR" || word == "NOT"; }

// The distinct tokens of `words`, in order of first occurrence.
Result<std::vector<std::string>> question_tokens(Connection& db, const std::vector<std::string_view>& words) {
  TARNU_ASSIGN_OR_RETURN(const FtsTokenizer tokenizer, FtsTokenizer::create(db));
  std::vector<std::string> tokens;
  for (const std::string_view word : words) {
    TARNU_TRY(tokenizer.append_tokens(word, FtsTokenizer::Purpose::kQuery, tokens));
  }
  std::vector<std::string> distinct;
  for (std::string& token : tokens) {
    if (std::ranges::find(distinct, token) == distinct.end()) distinct.push_back(std::move(token));
  }
  return distinct;
}

// The terms of a vocabulary (`sql`) whose stem is `stem`. Every word with
// that stem begins with the stem's shared prefix, so the range of terms
// beginning with it holds them all.
Status add_vocabulary_forms(Connection& db, std::string_view sql, const std::string& stem,
                            std::vector<std::string>& forms) {
  const std::string low = stem.substr(0, stem_shared_prefix(stem));
  assert(!low.empty());
  // The prefix is letters a to z: the terms beginning with it are those from
  // it up to the same with its last letter's successor.
  std::string high = low;
  ++high.back();
  TARNU_ASSIGN_OR_RETURN(const std::vector<std::string> terms,
                         db.query_rows(sql, [](const Row& row) { return row.get<std::string>(0); }, low, high));
  for (const std::string& term : terms) {
    if (porter_stem(term) == stem) forms.push_back(term);
  }
  return ok();
}

}  // namespace

Result<std::optional<std::string>> any_word_expression(Connection& db, std::string_view expression,
                                                       TextIndex* index, bool with_knowledge) {
  const std::vector<std::string_view> words = split_on_unicode_white_space(expression);
  if (words.empty() || std::ranges::any_of(words, is_operator_word)) return std::nullopt;
  TARNU_ASSIGN_OR_RETURN(std::vector<std::string> tokens, question_tokens(db, words));
  if (tokens.empty()) return std::nullopt;

  // The words that carry the question; all of them when none does.
  std::vector<std::string> content;
  for (const std::string& token : tokens) {
    if (!is_stop_word(token)) content.push_back(token);
  }
  if (content.empty()) content = std::move(tokens);

  std::vector<std::string> stems;
  for (const std::string& token : content) {
    if (is_english_word(token)) stems.push_back(porter_stem(token));
  }
  std::vector<std::string> terms = content;
  std::optional<std::vector<std::vector<std::string>>> copied;
  if (index != nullptr && !stems.empty()) copied = index->terms_with_stems(db, stems);
  for (std::size_t i = 0; i < stems.size(); ++i) {
    if (copied.has_value()) {
      terms.insert(terms.end(), (*copied)[i].begin(), (*copied)[i].end());
    } else {
      TARNU_TRY(add_vocabulary_forms(db, kEpisodeTerms, stems[i], terms));
    }
    if (with_knowledge) TARNU_TRY(add_vocabulary_forms(db, kKnowledgeTerms, stems[i], terms));
  }
  std::ranges::sort(terms);
  terms.erase(std::ranges::unique(terms).begin(), terms.end());
  if (words.size() == 1 && terms.size() == 1) return std::nullopt;

  std::string any;
  for (const std::string& term : terms) {
    if (!any.empty()) any += " OR ";
    any += term;
  }
  return any;
}

}  // namespace tarnu
