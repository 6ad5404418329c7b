#include "engine/src/text/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

// Generated at build time by engine/tools/gen_unicode_tables.py from the
// Unicode Character Database (see engine/CMakeLists.txt).
#include "engine/src/text/unicode_tables.hpp"

namespace tarnu {
namespace {

using unicode_tables::CodePointRange;

// Binary search over sorted, disjoint ranges: the first range that does not
// end before `c` holds it or lies wholly after it.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  auto it = std::partition_point(ranges.begin(), ranges.end(),
                                 [c](const CodePointRange& r) { return r.last < c; });
  return it != ranges.end() && it->first <= c;
}

// Strict UTF-8: the shortest form only (no overlong encodings), no surrogate
// halves, nothing above U+10FFFF, and every continuation byte present. A
// lenient decoder would let an overlong "A" through as a letter, or read past
// a truncated sequence into the next character.
Utf8Character decode_at(std::string_view text, std::size_t i) {
  constexpr Utf8Character kInvalid{0, 0};
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;  // the lead byte tells it, and carries 7 - length bits
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return kInvalid;  // a continuation byte, or 0xF8..0xFF
  }
  // Below these, a sequence of that length is an overlong form.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t code_point = lead & (0x7Fu >> length);
  if (text.size() - i < length) return kInvalid;
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xC0) != 0x80) return kInvalid;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  if (code_point < kSmallest[length] || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return kInvalid;
  }
  return {code_point, length};
}

// One character of a text as the walk below sees it: either a valid UTF-8
// sequence, or a single byte that does not begin one.
struct Character {
  std::size_t start;
  std::size_t size;  // in bytes; 1 for an invalid byte
  bool valid;
  char32_t code_point;  // meaningful only when valid

  bool is_white_space() const { return valid && is_unicode_white_space(code_point); }
  bool is_alphanumeric() const { return valid && is_unicode_alphanumeric(code_point); }
};

// Calls `visit(Character)` for every character of `text`, in order.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Character d = decode_at(text, i);
    const Character ch{i, d.length == 0 ? 1 : d.length, d.length != 0, d.code_point};
    visit(ch);
    i += ch.size;
  }
}

// The white space that separates words in a match expression (all four are
// White_Space); any other white space would be read as part of a word, or
// rejected.
bool is_match_separator(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char32_t lowercase_of(char32_t c) {
  const std::span<const unicode_tables::LowercaseRun> runs = unicode_tables::kLowercase;
  auto it = std::partition_point(runs.begin(), runs.end(), [c](const auto& run) { return run.last < c; });
  if (it == runs.end() || it->first > c || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->offset);
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

Utf8Character decode_utf8_at(std::string_view text, std::size_t i) { return decode_at(text, i); }

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) { return decode_at(text, i).length; }

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = decode_at(text, i).length;
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

bool is_unicode_alphanumeric(char32_t c) { return in_ranges(unicode_tables::kAlphanumeric, c); }

bool is_unicode_white_space(char32_t c) { return in_ranges(unicode_tables::kWhiteSpace, c); }

bool is_unicode_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

bool is_unicode_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character d = decode_at(text, i);
    if (d.length == 0 || !is_unicode_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // One forward pass: UTF-8 cannot be decoded reliably from the end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_character(text, [&](const Character& ch) {
    if (ch.is_white_space()) return;
    begin = std::min(begin, ch.start);
    end = ch.start + ch.size;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string sanitize_match_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](const Character& ch) {
    const bool kept = ch.is_alphanumeric() ||
                      (ch.valid && (is_unicode_private_use(ch.code_point) || is_match_separator(ch.code_point)));
    if (kept) {
      out.append(text.substr(ch.start, ch.size));
    } else {
      out.push_back(' ');
    }
  });
  return std::string(trim_unicode_white_space(out));
}

std::vector<std::string_view> split_on_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for_each_character(text, [&](const Character& ch) {
    const bool white = ch.is_white_space();
    if (white && in_word) {
      words.push_back(text.substr(word_start, ch.start - word_start));
    } else if (!white && !in_word) {
      word_start = ch.start;
    }
    in_word = !white;
  });
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_character(text, [&](const Character& ch) {
    if (ch.valid) {
      append_utf8(out, lowercase_of(ch.code_point));
    } else {
      out.append(text.substr(ch.start, ch.size));
    }
  });
  return out;
}

}  // namespace tarnu
