// The full-text retriever's second search: when no memory holds every word
// of a question, one that holds some of its words, in any of their forms.
//
// The question's tokens (as the index's tokenizer makes them) lose the
// English function and question words (is_stop_word: "what", "did", "the",
// and the "s" of "Caroline's"); a question made of nothing else keeps them
// all. Each remaining token of ASCII letters then matches every term of the
// turns' and the knowledge's indexes that has its English stem
// (porter_stem): "painting" matches "paint", "painted" and "paints" wherever
// a turn or a fact uses them. Tokens of other characters match themselves.
// The expression is every such term, in ascending byte order, joined by OR,
// so it ranks as any OR expression does: each term by its own BM25 weight.
//
// The turns' terms come from the in-memory text index when it can give them
// and from the index's vocabulary (create_term_vocabularies) otherwise;
// both hold the same terms, so the expression, and with it the search, is
// the same either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/copies/text_index.hpp"
#include "engine/src/db.hpp"

namespace tarnu {

// The any-word expression for the sanitised match `expression`. Absent when
// there is no second search: a text that uses the operator words AND, OR or
// NOT itself, or one whose single word has no other form than itself (the
// first search was already that). `with_knowledge` adds the forms the
// knowledge uses (off while a filter leaves knowledge out). Database
// failures reading a vocabulary are returned.
Result<std::optional<std::string>> any_word_expression(Connection& db, std::string_view expression,
                                                       TextIndex* index, bool with_knowledge);

}  // namespace tarnu
