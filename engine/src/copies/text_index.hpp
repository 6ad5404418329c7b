// An in-memory copy of the turns' full-text index that answers the
// full-text retriever's statement over the turns without letting FTS5 score
// every row that matches.
//
// search() returns exactly the rows of
//   SELECT e.id, rank FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid
//   WHERE episodes_fts MATCH ?1 ORDER BY rank LIMIT ?2
// (and the same with conditions on the turn's timestamp and session) for the
// expressions it understands: single-token words implicitly AND-ed,
// or single-token words joined by OR. The same rows in the same order (FTS5
// sorts equal ranks by row id), with ranks equal to FTS5's bm25() to the bit.
// It tokenizes the turns with FTS5's own tokenizer, keeps their postings
// (text_postings.hpp) and ranks from them (text_search.hpp), checking after
// every load and catch-up that it holds as many rows and tokens as the
// full-text index says it does.
//
// The copy follows the turns through their change counter (episode_changes)
// by the protocol of table_follower.hpp, as the vector index follows the
// embeddings: unchanged, the copy is current at the cost of that one read;
// turns appended are read and tokenized; deletions drop the turns gone; only
// texts rewritten in place (which the engine never does) reload everything.
// It is consulted in autocommit mode only, so it never holds uncommitted
// rows. Whenever it cannot answer (an expression it does not understand, an
// open transaction, a failure reading the table, memory exhausted, a copy
// that disagrees with the index), search() says so and the statement must
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/db.hpp"
#include "engine/src/fts_bm25.hpp"
#include "engine/src/copies/change_counters.hpp"
#include "engine/src/copies/table_follower.hpp"
#include "engine/src/copies/text_search.hpp"

namespace tarnu {

class TextIndex {
 public:
  // An empty copy, filled by the first search and tied to that search's
  // connection: one copy per connection, always used with it.
  TextIndex();
  ~TextIndex();
  TextIndex(const TextIndex&) = delete;
  TextIndex& operator=(const TextIndex&) = delete;

  // The statement's rows for match `expression`, LIMIT `limit` and the
  // conditions of `filter`, from memory, brought up to date first; absent
  // when the copy cannot answer. Never throws.
  std::optional<std::vector<RankedDocument>> search(Connection& db, std::string_view expression, std::uint32_t limit,
                                                    const TurnFilter& filter = {});

  // For each of `stems`, the terms of the turns' index whose English stem
  // (porter_stem) it is and that some turn holds, in ascending byte order,
  // from memory, brought up to date first; absent when the copy cannot
  // answer (as for search). Never throws.
  std::optional<std::vector<std::vector<std::string>>> terms_with_stems(Connection& db,
                                                                        std::span<const std::string> stems);

  // The turns' index statistics for `phrases` (rows, tokens, and the rows
  // holding each phrase) as FTS5 reads them, from the copy as the last
  // search left it; absent when that search was not answered from memory or
  // a phrase is not a single token. For scoring other rows on the turns'
  // scale right after a search.
  std::optional<Bm25Statistics> statistics(const QueryPhrases& phrases) const;

  // Where the copy stands (table_follower.hpp): never kDisabled; kGivenUp
  // when the last load or catch-up did not match the full-text index, tried
  // again once the counter moves.
  CopyState state() const;
  // The turns' change counter as of which the copy holds them (loaded) or
  // was given up.
  const TableChanges& seen_changes() const;
  // How many times the whole table has been read into memory.
  std::size_t full_loads() const;
  // The bytes held now.
  std::size_t memory_bytes() const;

 private:
  struct Copy;
  std::unique_ptr<Copy> copy_;
};

}  // namespace tarnu
