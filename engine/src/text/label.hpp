// The short texts that name a node in displays and logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

// Node texts shown for display are cut after this many characters.
inline constexpr std::size_t kLabelCharacters = 30;

// `text` unchanged when it has at most kLabelCharacters characters (Unicode
// scalar values, not bytes); otherwise its first kLabelCharacters characters
// followed by "...". Bytes that are not valid UTF-8 count one character each.
std::string truncate_label(std::string_view text);

}  // namespace tarnu
