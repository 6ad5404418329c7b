// The turns' texts as an inverted index in memory: for every token, the
// documents that hold it and how often, in ascending document order, with
// each document's length in tokens. The text index keeps one in step with
// the turns' full-text index, and the full-text retriever ranks from it.
//
// Documents are numbered densely from 0 in ascending row id; appending a row
// id above every one held is the only way in, removing the only way out
// (renumbering those behind). Tokens are the tokenizer's output, interned as
// terms; a term keeps its number while the index lives, even once no
// document holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnu {

class TextPostings {
 public:
  using TermId = std::uint32_t;
  using DocNumber = std::uint32_t;
  static constexpr TermId kNoTerm = static_cast<TermId>(-1);

  // The documents holding one term.
  struct Postings {
    std::vector<DocNumber> docs;  // strictly ascending
    // Parallel to docs: the term's occurrences in each, or kCountOverflow
    // when that is kCountOverflow or more (the count is then in overflow_).
    std::vector<std::uint8_t> counts;
    // The most occurrences in one document, and the shortest document: what
    // bounds the term's BM25 contribution. Kept exact by every change.
    std::uint32_t max_count = 0;
    std::uint32_t min_length = 0;
  };

  // --- Reading ---
  std::size_t documents() const { return rowids_.size(); }
  std::int64_t rowid(DocNumber doc) const { return rowids_[doc]; }
  std::uint32_t length(DocNumber doc) const { return lengths_[doc]; }
  // Tokens in all documents.
  std::int64_t total_tokens() const { return total_tokens_; }
  // The time and session a document was stored with; sessions are numbered
  // as session_number() numbers them.
  std::int64_t timestamp(DocNumber doc) const { return timestamps_[doc]; }
  std::uint32_t session(DocNumber doc) const { return sessions_[doc]; }
  // The number of session `session_id`, absent when no document was ever
  // stored with it.
  std::optional<std::uint32_t> session_number(std::string_view session_id) const;
  // The term of `token`, or kNoTerm when none was ever interned.
  TermId find(std::string_view token) const;
  // Terms are numbered densely from 0 as they are interned: how many there
  // are, and the token of each.
  std::size_t term_count() const { return terms_.size(); }
  std::string_view term_text(TermId term) const { return texts_[term]; }
  // Changes whenever clear() renumbers the terms, so that what is kept by
  // term number elsewhere can tell it is stale.
  std::uint64_t generation() const { return generation_; }
  const Postings& postings(TermId term) const { return terms_[term]; }
  // The occurrences of `term` in the document at `position` of its postings.
  std::uint32_t count(TermId term, std::size_t position) const;

  // --- Changing ---
  // Starts the document `rowid`, above every row id held, stored at
  // `timestamp` in session `session_id`; tokens follow through add_token,
  // and end_document files it. Out of memory throws std::bad_alloc and
  // leaves the index unusable until cleared.
  void begin_document(std::int64_t rowid, std::int64_t timestamp, std::string_view session_id);
  void add_token(std::string_view token);
  void end_document();
  // Removes every document whose row id `gone` names, in one pass over the
  // postings.
  void remove_if(const std::function<bool(std::int64_t)>& gone);
  void clear();

  // The bytes held, counting capacity.
  std::size_t bytes() const;
  // Gives back spare capacity (after a whole load).
  void shrink_to_fit();

  static constexpr std::uint8_t kCountOverflow = 255;

 private:
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view token) const { return std::hash<std::string_view>{}(token); }
  };
  static std::uint64_t overflow_key(TermId term, DocNumber doc) { return (std::uint64_t{term} << 32) | doc; }
  TermId intern(std::string_view token);
  void add_posting(TermId term, DocNumber doc, std::uint32_t occurrences, std::uint32_t length);

  std::unordered_map<std::string, TermId, TokenHash, std::equal_to<>> dictionary_;
  std::vector<Postings> terms_;
  // Parallel to terms_: each term's token, a view of its dictionary key
  // (which a node-based map never moves).
  std::vector<std::string_view> texts_;
  std::uint64_t generation_ = 0;
  // Parallel, one per document: row ids strictly ascending, lengths in
  // tokens, times, session numbers.
  std::vector<std::int64_t> rowids_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::int64_t> timestamps_;
  std::vector<std::uint32_t> sessions_;
  std::unordered_map<std::string, std::uint32_t, TokenHash, std::equal_to<>> session_numbers_;
  std::int64_t total_tokens_ = 0;  // the sum of lengths_
  // Counts of kCountOverflow or more, by (term, document).
  std::unordered_map<std::uint64_t, std::uint32_t> overflow_;
  // The document being built: its terms, one per token.
  std::vector<TermId> pending_;
  bool building_ = false;
};

}  // namespace tarnu
