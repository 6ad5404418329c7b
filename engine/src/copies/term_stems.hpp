// The terms of an in-memory text index grouped by their English stem
// (porter_stem), so that a word of a question finds every form of it the
// turns use: "painting" finds "paint", "painted" and "paints". Built on first
// use and kept up with the index's dictionary as it grows; a dictionary
// renumbered by a reload is grouped again from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/src/copies/text_postings.hpp"

namespace tarnu {

class TermStems {
 public:
  // Groups the terms `postings` interned since the last call. Out of memory
  // throws std::bad_alloc and leaves the groups empty, to be built again.
  void catch_up(const TextPostings& postings);

  // The terms whose stem is `stem`, in the order they were interned, held by
  // documents or not: as of the last catch_up.
  std::span<const TextPostings::TermId> terms(std::string_view stem) const;

  void clear();
  std::size_t bytes() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<TextPostings::TermId>, TextHash, std::equal_to<>> groups_;
  // The postings' generation the groups are of, and how many of its terms
  // they hold: always the first `grouped_`.
  std::uint64_t generation_ = 0;
  std::size_t grouped_ = 0;
};

}  // namespace tarnu
