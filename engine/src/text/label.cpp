#include "engine/src/text/label.hpp"

#include <algorithm>

#include "engine/src/text/unicode.hpp"

namespace tarnu {

std::string truncate_label(std::string_view text) {
  // A character is a valid UTF-8 sequence or, failing that, a single byte: a
  // stray continuation byte or a cut-off sequence counts, so no text of
  // whatever bytes comes back longer than the limit.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    if (characters == kLabelCharacters) return std::string(text.substr(0, i)) + "...";
    i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  }
  return std::string(text);
}

}  // namespace tarnu
