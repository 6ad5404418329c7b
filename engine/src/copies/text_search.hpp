// Ranking from the in-memory postings exactly as FTS5 ranks a match of
// single-token phrases over the same index: every document that matches, by
// BM25 value ascending (FTS5's rank, lower is better), equal values in
// ascending row id (the order FTS5's sort keeps them in), with each value
// equal to the double FTS5's bm25() gives, to the bit.
//
// Only the first `limit` documents are produced, and most documents are
// never scored: for a match of any phrase, a document that holds only terms
// whose contributions cannot together lift it into the first `limit` is
// passed over (the terms' bounds come from their postings' largest count and
// shortest document).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/src/copies/text_postings.hpp"
#include "engine/src/turn_filter.hpp"

namespace tarnu {

struct RankedDocument {
  std::int64_t rowid = 0;
  double rank = 0.0;  // FTS5's BM25 value: minus the score
  friend bool operator==(const RankedDocument&, const RankedDocument&) = default;
};

enum class TextMatch {
  kAllPhrases,  // the phrases implicitly AND-ed
  kAnyPhrase,   // the phrases joined by OR
};

// The first `limit` documents matching `phrases` (the query's phrases in
// order, each one term, kNoTerm for a token no document holds) that `filter`
// admits (the turns of its window and session), in FTS5's order: the full
// order with the others left out. The
// statistics are the whole index's (its document count, token total and
// documents per term), whatever the filter, as FTS5's are.
std::vector<RankedDocument> rank_documents(const TextPostings& index, std::span<const TextPostings::TermId> phrases,
                                           TextMatch match, std::size_t limit, const TurnFilter& filter = {});

}  // namespace tarnu
