#include "engine/src/copies/text_search.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <queue>

#include "engine/src/fts_bm25.hpp"

// Why passing documents over keeps the result exact
// ==================================================
//
// FTS5 sorts every matching row by (rank, row id) and the statement keeps
// the first L; (rank, row id) is a total order, so the first L are one set
// in one order. Documents are visited in ascending row id and the best L so
// far are kept; a document visited later than the worst kept one, W, has a
// larger row id, so it belongs among the first L only with a score (minus
// the rank) strictly above W's score, θ.
//
// For a match of any phrase, each term t gets a bound u_t on what it adds to
// a document's score: its phrases' count times bm25_term at its postings'
// largest count and shortest document, the most the formula gives (it grows
// with the count and falls with the length). Terms are taken in ascending
// bound; while the bounds of the first j terms sum below θ, a document
// holding only those terms cannot reach θ, so only documents holding one of
// the other ("essential") terms are visited; and a visited document whose
// essential contributions plus the first j bounds stay below θ is passed
// over unscored. Every other document is scored in full, phrase by phrase in
// query order, as FTS5 sums them. Bounds and sums are rounded doubles, a few
// ulps from the real numbers they stand for, so each comparison that passes a
// document over demands it falls short by more than kSlack, relatively: far
// beyond any rounding of sums of a few dozen positive terms.

namespace tarnu {
namespace {

using DocNumber = TextPostings::DocNumber;
using TermId = TextPostings::TermId;

constexpr double kSlack = 1e-9;

bool below(double bound, double threshold) { return bound * (1.0 + kSlack) < threshold; }

// The first position at or after `from` in `docs` whose document is not
// below `target`: galloping, since a search moves forward in small steps
// mostly.
std::size_t advance_to(const std::vector<DocNumber>& docs, std::size_t from, DocNumber target) {
  std::size_t step = 1;
  std::size_t low = from;
  std::size_t high = from;
  while (high < docs.size() && docs[high] < target) {
    low = high + 1;
    high += step;
    step *= 2;
  }
  high = std::min(high, docs.size());
  return static_cast<std::size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(low),
                                                   docs.begin() + static_cast<std::ptrdiff_t>(high), target) -
                                  docs.begin());
}

// The best `limit` documents offered so far, by (rank, document number).
class BestDocuments {
 public:
  explicit BestDocuments(std::size_t limit) : limit_(limit) {}

  bool full() const { return heap_.size() >= limit_; }
  // The score a later document must beat: the worst kept one's.
  double threshold() const { return -heap_.top().rank; }

  void offer(DocNumber doc, double rank) {
    if (limit_ == 0) return;
    if (!full()) {
      heap_.push({doc, rank});
    } else if (before({doc, rank}, heap_.top())) {
      heap_.pop();
      heap_.push({doc, rank});
    }
  }

  std::vector<RankedDocument> take(const TextPostings& index) {
    std::vector<RankedDocument> ranked(heap_.size());
    for (std::size_t i = ranked.size(); i-- > 0; heap_.pop()) {
      ranked[i] = {index.rowid(heap_.top().doc), heap_.top().rank};
    }
    return ranked;
  }

 private:
  struct Entry {
    DocNumber doc;
    double rank;
  };
  static bool before(const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.doc < b.doc; }
  struct Worse {
    bool operator()(const Entry& a, const Entry& b) const { return before(a, b); }
  };
  std::size_t limit_;
  // The worst kept entry on top.
  std::priority_queue<Entry, std::vector<Entry>, Worse> heap_;
};

// One distinct term of the query, with its cursor in its postings.
struct TermCursor {
  TermId term;
  const TextPostings::Postings* postings;
  double idf;
  double multiplicity = 0.0;  // the phrases naming the term
  double bound = 0.0;         // the most its phrases add to one document's score
  std::size_t position = 0;

  bool at_end() const { return position >= postings->docs.size(); }
  DocNumber doc() const { return postings->docs[position]; }
  bool holds(DocNumber d) const { return !at_end() && doc() == d; }
};

class Ranker {
 public:
  Ranker(const TextPostings& index, std::span<const TermId> phrases) : index_(index) {
    average_length_ = static_cast<double>(index.total_tokens()) / static_cast<double>(index.documents());
    const auto rows = static_cast<std::int64_t>(index.documents());
    for (const TermId term : phrases) {
      if (term == TextPostings::kNoTerm || index.postings(term).docs.empty()) {
        phrase_cursor_.push_back(kAbsent);
        continue;
      }
      auto known = std::ranges::find(cursors_, term, &TermCursor::term);
      if (known == cursors_.end()) {
        const TextPostings::Postings& postings = index.postings(term);
        cursors_.push_back({term, &postings, bm25_idf(rows, static_cast<std::int64_t>(postings.docs.size()))});
        known = cursors_.end() - 1;
      }
      phrase_cursor_.push_back(static_cast<std::size_t>(known - cursors_.begin()));
    }
    absent_phrases_ = std::ranges::count(phrase_cursor_, kAbsent);
    for (const std::size_t c : phrase_cursor_) {
      if (c != kAbsent) cursors_[c].multiplicity += 1.0;
    }
  }

  bool any_phrase_absent() const { return absent_phrases_ > 0; }
  std::vector<TermCursor>& cursors() { return cursors_; }

  double norm_of_length(std::uint32_t length) const {
    return bm25_length_norm(static_cast<double>(length), average_length_);
  }
  double norm(DocNumber doc) const { return norm_of_length(index_.length(doc)); }

  // FTS5's rank of `doc`, every cursor holding it standing on it.
  double rank(DocNumber doc) const {
    const double length_norm = norm(doc);
    double score = 0.0;
    for (const std::size_t c : phrase_cursor_) {
      if (c == kAbsent || !cursors_[c].holds(doc)) continue;  // adds exactly 0.0
      const TermCursor& cursor = cursors_[c];
      score += bm25_term(cursor.idf, index_.count(cursor.term, cursor.position), length_norm);
    }
    return -1.0 * score;
  }

 private:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  const TextPostings& index_;
  double average_length_ = 0.0;
  std::vector<TermCursor> cursors_;
  std::vector<std::size_t> phrase_cursor_;  // per phrase: its cursor, or kAbsent
  std::ptrdiff_t absent_phrases_ = 0;
};

// A turn filter in the postings' terms: the session as the index numbers it,
// looked up once per ranking rather than compared as text per document.
struct Admission {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::uint32_t> session;

  // Absent when the filter names a session the index holds no turn of.
  static std::optional<Admission> of(const TurnFilter& filter, const TextPostings& index) {
    Admission admission{filter.since, filter.until, std::nullopt};
    if (filter.session_id.has_value()) {
      admission.session = index.session_number(*filter.session_id);
      if (!admission.session.has_value()) return std::nullopt;
    }
    return admission;
  }

  bool admits(const TextPostings& index, DocNumber doc) const {
    return (!since.has_value() || index.timestamp(doc) >= *since) &&
           (!until.has_value() || index.timestamp(doc) <= *until) &&
           (!session.has_value() || index.session(doc) == *session);
  }
};

// Every document holding all the phrases' terms: the rarest term's documents,
// each looked up in the other terms' postings.
std::vector<RankedDocument> rank_all(const TextPostings& index, Ranker& ranker, std::size_t limit,
                                     const Admission& filter) {
  std::vector<TermCursor>& cursors = ranker.cursors();
  if (ranker.any_phrase_absent() || cursors.empty()) return {};
  std::vector<std::size_t> order(cursors.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&cursors](std::size_t c) { return cursors[c].postings->docs.size(); });
  TermCursor& lead = cursors[order.front()];

  BestDocuments best(limit);
  for (; !lead.at_end(); ++lead.position) {
    const DocNumber doc = lead.doc();
    bool everywhere = true;
    for (std::size_t k = 1; k < order.size() && everywhere; ++k) {
      TermCursor& other = cursors[order[k]];
      other.position = advance_to(other.postings->docs, other.position, doc);
      if (other.at_end()) return best.take(index);
      everywhere = other.doc() == doc;
    }
    if (everywhere && filter.admits(index, doc)) best.offer(doc, ranker.rank(doc));
  }
  return best.take(index);
}

// Every document holding any of the terms, passing over those that cannot
// reach the first `limit` (see the top of the file).
std::vector<RankedDocument> rank_any(const TextPostings& index, Ranker& ranker, std::size_t limit,
                                     const Admission& filter) {
  std::vector<TermCursor>& cursors = ranker.cursors();
  if (cursors.empty()) return {};
  for (TermCursor& cursor : cursors) {
    cursor.bound = cursor.multiplicity * bm25_term(cursor.idf, static_cast<double>(cursor.postings->max_count),
                                                   ranker.norm_of_length(cursor.postings->min_length));
  }
  // Cursors by ascending bound; bounds_below[j] sums the first j bounds.
  std::vector<std::size_t> order(cursors.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&cursors](std::size_t c) { return cursors[c].bound; });
  std::vector<double> bounds_below(order.size() + 1, 0.0);
  for (std::size_t j = 0; j < order.size(); ++j) bounds_below[j + 1] = bounds_below[j] + cursors[order[j]].bound;

  BestDocuments best(limit);
  std::size_t first_essential = 0;  // order[first_essential..] are visited
  for (;;) {
    DocNumber doc = std::numeric_limits<DocNumber>::max();
    bool any = false;
    for (std::size_t j = first_essential; j < order.size(); ++j) {
      const TermCursor& cursor = cursors[order[j]];
      if (!cursor.at_end() && (!any || cursor.doc() < doc)) {
        doc = cursor.doc();
        any = true;
      }
    }
    if (!any) break;

    bool worth_scoring = filter.admits(index, doc);
    if (worth_scoring && best.full()) {
      const double length_norm = ranker.norm(doc);
      double bound = bounds_below[first_essential];
      for (std::size_t j = first_essential; j < order.size(); ++j) {
        const TermCursor& cursor = cursors[order[j]];
        if (!cursor.holds(doc)) continue;
        bound += cursor.multiplicity * bm25_term(cursor.idf, index.count(cursor.term, cursor.position), length_norm);
      }
      worth_scoring = !below(bound, best.threshold());
    }
    if (worth_scoring) {
      for (std::size_t j = 0; j < first_essential; ++j) {
        TermCursor& cursor = cursors[order[j]];
        cursor.position = advance_to(cursor.postings->docs, cursor.position, doc);
      }
      best.offer(doc, ranker.rank(doc));
      if (best.full()) {
        while (first_essential < order.size() && below(bounds_below[first_essential + 1], best.threshold())) {
          ++first_essential;
        }
      }
    }
    for (std::size_t j = first_essential; j < order.size(); ++j) {
      TermCursor& cursor = cursors[order[j]];
      if (cursor.holds(doc)) ++cursor.position;
    }
  }
  return best.take(index);
}

}  // namespace

std::vector<RankedDocument> rank_documents(const TextPostings& index, std::span<const TermId> phrases,
                                           TextMatch match, std::size_t limit, const TurnFilter& turns) {
  if (limit == 0 || index.documents() == 0 || phrases.empty()) return {};
  const std::optional<Admission> filter = Admission::of(turns, index);
  if (!filter.has_value()) return {};  // no turn of that session
  Ranker ranker(index, phrases);
  return match == TextMatch::kAllPhrases ? rank_all(index, ranker, limit, *filter)
                                         : rank_any(index, ranker, limit, *filter);
}

}  // namespace tarnu
