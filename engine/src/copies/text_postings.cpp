/*
 * Builds and edits the in-memory inverted index. Tokens are interned into dense term numbers
 * through a dictionary whose keys also back texts_. Each document is opened by begin_document, fed
 * through add_token and filed by end_document, which sorts the document's terms and adds one
 * posting per distinct term. Counts of kCountOverflow or more live in a side map keyed by (term,
 * document number). remove_if compacts the per-document vectors and every posting list in one pass
 * and renumbers the documents that stay; clear drops everything and bumps the generation.
 */
#include "engine/src/copies/text_postings.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>

namespace tarnu {

TextPostings::TermId TextPostings::find(std::string_view token) const {
  const auto found = dictionary_.find(token);
  return found == dictionary_.end() ? kNoTerm : found->second;
}

// A stored byte of kCountOverflow means the true count is in overflow_, under the document number
// at that position.
std::uint32_t TextPostings::count(TermId term, std::size_t position) const {
  const Postings& postings = terms_[term];
  const std::uint8_t stored = postings.counts[position];
  if (stored != kCountOverflow) return stored;
  return overflow_.at(overflow_key(term, postings.docs[position]));
}

// An id equal to kNoTerm would read as "no term", so it is refused as if memory ran out. Each
// failed step undoes the earlier ones, so terms_ and texts_ never outgrow the dictionary.
TextPostings::TermId TextPostings::intern(std::string_view token) {
  if (const auto found = dictionary_.find(token); found != dictionary_.end()) return found->second;
  const auto id = static_cast<TermId>(terms_.size());
  if (id == kNoTerm) throw std::bad_alloc();
  terms_.emplace_back();
  try {
    texts_.emplace_back();
  } catch (...) {
    terms_.pop_back();
    throw;
  }
  try {
    // The dictionary insert is the last step that can throw; assigning the view cannot.
    texts_.back() = dictionary_.emplace(std::string(token), id).first->first;
  } catch (...) {
    texts_.pop_back();
    terms_.pop_back();
    throw;
  }
  return id;
}

std::optional<std::uint32_t> TextPostings::session_number(std::string_view session_id) const {
  const auto found = session_numbers_.find(session_id);
  if (found == session_numbers_.end()) return std::nullopt;
  return found->second;
}

void TextPostings::begin_document(std::int64_t rowid, std::int64_t timestamp, std::string_view session_id) {
  assert(!building_ && (rowids_.empty() || rowid > rowids_.back()));
  // Refusing at the type's maximum keeps that value free, and remove_if uses it as its kGone
  // marker.
  if (rowids_.size() >= std::numeric_limits<DocNumber>::max()) throw std::bad_alloc();
  auto session = session_numbers_.find(session_id);
  if (session == session_numbers_.end()) {
    // Sessions are numbered in the order first seen: 0, 1, 2, and so on. Numbers are never reused,
    // since remove_if keeps this map.
    const auto number = static_cast<std::uint32_t>(session_numbers_.size());
    session = session_numbers_.emplace(std::string(session_id), number).first;
  }
  pending_.clear();
  rowids_.push_back(rowid);
  timestamps_.push_back(timestamp);
  sessions_.push_back(session->second);
  building_ = true;
}

void TextPostings::add_token(std::string_view token) {
  assert(building_);
  pending_.push_back(intern(token));
}

void TextPostings::add_posting(TermId term, DocNumber doc, std::uint32_t occurrences, std::uint32_t length) {
  Postings& postings = terms_[term];
  assert(postings.docs.empty() || postings.docs.back() < doc);
  postings.docs.push_back(doc);
  // Occurrences of 300 store the byte 255 and put 300 in overflow_. Exactly 255 also goes to the
  // map, because that byte always means "look it up".
  postings.counts.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(occurrences, kCountOverflow)));
  if (occurrences >= kCountOverflow) overflow_[overflow_key(term, doc)] = occurrences;
  // The first posting sets min_length outright, since the initial 0 would otherwise stay the
  // minimum.
  postings.min_length = postings.docs.size() == 1 ? length : std::min(postings.min_length, length);
  postings.max_count = std::max(postings.max_count, occurrences);
}

void TextPostings::end_document() {
  assert(building_);
  const auto doc = static_cast<DocNumber>(rowids_.size() - 1);
  if (pending_.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  const auto length = static_cast<std::uint32_t>(pending_.size());
  lengths_.push_back(length);
  total_tokens_ += length;
  // Sorting puts equal terms side by side. For example, [7, 3, 7] files (3, once) and (7, twice).
  // The document number is larger than any already filed, which meets add_posting's ascending
  // rule.
  std::ranges::sort(pending_);
  for (std::size_t i = 0; i < pending_.size();) {
    std::size_t j = i + 1;
    while (j < pending_.size() && pending_[j] == pending_[i]) ++j;
    add_posting(pending_[i], doc, static_cast<std::uint32_t>(j - i), length);
    i = j;
  }
  building_ = false;
}

void TextPostings::remove_if(const std::function<bool(std::int64_t)>& gone) {
  assert(!building_);
  // New numbers of the documents that stay; kGone marks those that go.
  constexpr DocNumber kGone = std::numeric_limits<DocNumber>::max();
  // Maps old document numbers to new ones. With documents 0, 1 and 2 and document 1 gone, the
  // result is [0, kGone, 1].
  std::vector<DocNumber> renumbered(rowids_.size(), kGone);
  std::size_t kept = 0;
  for (std::size_t doc = 0; doc < rowids_.size(); ++doc) {
    if (gone(rowids_[doc])) {
      total_tokens_ -= lengths_[doc];
      continue;
    }
    renumbered[doc] = static_cast<DocNumber>(kept);
    rowids_[kept] = rowids_[doc];
    lengths_[kept] = lengths_[doc];
    timestamps_[kept] = timestamps_[doc];
    sessions_[kept] = sessions_[doc];
    ++kept;
  }
  // With nothing removed, the postings already hold the right numbers and are left as they are.
  if (kept == rowids_.size()) return;
  rowids_.resize(kept);
  lengths_.resize(kept);
  timestamps_.resize(kept);
  sessions_.resize(kept);

  // Overflow keys embed document numbers that shift, so the map is rebuilt under the new numbers.
  std::unordered_map<std::uint64_t, std::uint32_t> overflow;
  for (TermId term = 0; term < terms_.size(); ++term) {
    Postings& postings = terms_[term];
    std::size_t out = 0;
    postings.max_count = 0;
    // Both bounds are recomputed from the survivors only. A term left with no documents ends with
    // 0 for both.
    postings.min_length = 0;
    for (std::size_t in = 0; in < postings.docs.size(); ++in) {
      const DocNumber doc = renumbered[postings.docs[in]];
      if (doc == kGone) continue;
      std::uint32_t occurrences = postings.counts[in];
      if (occurrences == kCountOverflow) {
        occurrences = overflow_.at(overflow_key(term, postings.docs[in]));
        overflow.emplace(overflow_key(term, doc), occurrences);
      }
      postings.docs[out] = doc;
      postings.counts[out] = postings.counts[in];
      postings.max_count = std::max(postings.max_count, occurrences);
      // lengths_ is already compacted, so it is indexed by the new number.
      postings.min_length = out == 0 ? lengths_[doc] : std::min(postings.min_length, lengths_[doc]);
      ++out;
    }
    postings.docs.resize(out);
    postings.counts.resize(out);
  }
  overflow_ = std::move(overflow);
}

void TextPostings::clear() {
  dictionary_.clear();
  terms_.clear();
  texts_.clear();
  // Term numbers restart at 0, so anything kept by term number must see the generation change.
  ++generation_;
  rowids_.clear();
  lengths_.clear();
  timestamps_.clear();
  sessions_.clear();
  session_numbers_.clear();
  overflow_.clear();
  pending_.clear();
  total_tokens_ = 0;
  building_ = false;
}

std::size_t TextPostings::bytes() const {
  // An estimate: 32 bytes per overflow entry and 48 per map node are fixed allowances, not
  // measured sizes.
  std::size_t bytes = (rowids_.capacity() + timestamps_.capacity()) * sizeof(std::int64_t) +
                      (lengths_.capacity() + sessions_.capacity()) * sizeof(std::uint32_t) +
                      terms_.capacity() * sizeof(Postings) + texts_.capacity() * sizeof(std::string_view) +
                      overflow_.size() * 32;
  for (const Postings& postings : terms_) {
    bytes += postings.docs.capacity() * sizeof(DocNumber) + postings.counts.capacity();
  }
  // A dictionary entry: the node, the hash bucket and the text.
  for (const auto& [token, term] : dictionary_) bytes += 48 + token.capacity();
  for (const auto& [session, number] : session_numbers_) bytes += 48 + session.capacity();
  return bytes;
}

void TextPostings::shrink_to_fit() {
  for (Postings& postings : terms_) {
    postings.docs.shrink_to_fit();
    postings.counts.shrink_to_fit();
  }
  rowids_.shrink_to_fit();
  lengths_.shrink_to_fit();
  timestamps_.shrink_to_fit();
  sessions_.shrink_to_fit();
  terms_.shrink_to_fit();
  texts_.shrink_to_fit();
}

}  // namespace tarnu
