// The lexical retriever: conversation turns and knowledge (semantic nodes and
// preferences) ranked together by BM25 over the full-text indexes of their
// texts, optionally turns only, within a time window and one session, each
// hit with a score normalised to 0..1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/copies/text_index.hpp"
#include "engine/src/types.hpp"

namespace tarnu {

// One full-text hit: a turn, a semantic node or a preference.
struct Bm25Hit {
  NodeRef node;
  double score = 0.0;

  friend bool operator==(const Bm25Hit&, const Bm25Hit&) = default;
};

// At most `limit` turns and knowledge nodes matching `text`, best first. Only
// the filters of `query.context` are read: since and until (inclusive bounds
// on the turn's timestamp) and session_id (exact). They select turns, which
// alone carry a time and a session: while any of them is present, knowledge
// is not searched and only turns are returned.
//
// The text is reduced to its letters, digits and white space of any script
// (everything else becomes a space) and handed to the full-text engine as it
// is: its words must all occur, and the upper-case words AND, OR and NOT are
// its operators. When that search finds nothing, neither turn nor knowledge,
// and the text uses no operator, it is repeated with the words that carry
// meaning, in any of their forms, joined by OR (any_word.hpp), so that a
// question finds the memories sharing most of its (rarer) words.
//
// Turns and knowledge are ranked on one scale: a knowledge row's BM25 is
// computed with the turns' index statistics (row count, average length, rows
// holding each phrase), so a fact and a turn of the same words and length
// score alike, to the bit; only while no turn is indexed does the knowledge
// use its own index's. Up to 3 x limit rows of each are read (saturating at
// 2^32 - 1), merged by rank (on equal ranks the turn first) and cut to the
// first 3 x limit, which are scored together: the best 1.0, the worst 0.0, all
// 1.0 when their ranks are equal; only the first `limit` are returned. With
// no knowledge in the memory, the result is exactly that of the turns alone.
//
// An empty or all-punctuation text gives an empty list without touching the
// database. A failure to prepare or bind is the database error; a failure
// while stepping (including an expression the full-text engine rejects, such
// as a lone NOT) ends the list quietly with the rows read so far.
//
// With `index` (the in-memory copy of the turns' full-text index), the turns'
// rows and the turns' statistics come from it whenever it can give them; the
// result is the same either way.
Result<std::vector<Bm25Hit>> search_bm25(Connection& db, std::string_view text, std::uint32_t limit,
                                         const Query& query, TextIndex* index = nullptr);

}  // namespace tarnu
