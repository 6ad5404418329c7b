// The lexical retriever: episodes ranked by BM25 over the full-text index of
// their content, optionally within a time window and one session, each with a
// score normalised to 0..1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// One full-text hit.
struct Bm25Hit {
  EpisodeId episode = 0;
  double score = 0.0;

  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// At most `limit` episodes matching `text`, best first. Only the filters of
// `query.context` are read: since and until (inclusive bounds on the episode's
// timestamp) and session_id (exact).
//
// The text is reduced to its letters, digits and white space of any script
// (everything else becomes a space) and handed to the full-text engine as it
// is: its words must all occur, and the upper-case words AND, OR and NOT are
// its operators. When that search finds nothing and the text uses no
// operator, it is repeated with the words joined by OR, so that a question
// finds the turns sharing most of its (rarer) words.
//
// Up to 3 x limit rows are read (saturating at 2^32 - 1) and scored over all
// of them: the best 1.0, the worst 0.0, all 1.0 when their ranks are equal;
// only the first `limit` are returned.
//
// An empty or all-punctuation text gives an empty list without touching the
// database. A failure to prepare or bind is the database error; a failure
// while stepping (including an expression the full-text engine rejects, such
// as a lone NOT) ends the list quietly with the rows read so far.
Result<std::vector<Bm25Hit>> search_bm25(Connection& db, std::string_view text, std::uint32_t limit,
                                         const Query& query);

// The second search's expression for a sanitised match `expression`: its
// words joined by " OR ". Absent when there is no second search: a single
// word (the first search was already that), or a text that uses the operator
// words AND, OR or NOT itself.
std::optional<std::string> any_word_expression(std::string_view expression);

}  // namespace tarnu
