/*
 * Groups the terms of a TextPostings by Porter stem, grouping only terms not yet seen, so a
 * repeated catch-up costs only the new terms.
 */
#include "engine/src/copies/term_stems.hpp"

#include <new>

#include "engine/src/text/stem.hpp"

namespace tarnu {

void TermStems::catch_up(const TextPostings& postings) {
  // A new generation, or fewer terms than already grouped, empties the groups and restarts from
  // term 0.
  if (postings.generation() != generation_ || postings.term_count() < grouped_) {
    clear();
    generation_ = postings.generation();
  }
  try {
    for (; grouped_ < postings.term_count(); ++grouped_) {
      const auto term = static_cast<TextPostings::TermId>(grouped_);
      groups_[porter_stem(postings.term_text(term))].push_back(term);
    }
  } catch (const std::bad_alloc&) {
    clear();
    throw;
  }
}

std::span<const TextPostings::TermId> TermStems::terms(std::string_view stem) const {
  const auto found = groups_.find(stem);
  if (found == groups_.end()) return {};
  return found->second;
}

void TermStems::clear() {
  groups_.clear();
  grouped_ = 0;
}

std::size_t TermStems::bytes() const {
  std::size_t bytes = 0;
  // A group: the node, the hash bucket, the stem's text and its terms.
  for (const auto& [stem, terms] : groups_) {
    bytes += 64 + stem.capacity() + terms.capacity() * sizeof(TextPostings::TermId);
  }
  return bytes;
}

}  // namespace tarnu
