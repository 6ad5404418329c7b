// Unicode text handling that the whole engine shares: character properties,
// strict UTF-8 decoding, the white-space checks of text inputs (the
// managers), splitting into words (category labels), lowercasing (query
// exclusions) and the sanitiser that turns a query's free text into a
// full-text match expression (retrieval). The properties come from tables
// generated at build time from the Unicode Character Database
// (engine/tools/gen_unicode_tables.py), so every script is treated alike: no
// ASCII shortcuts, no hand-typed lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// True for a letter or number of any script: the Alphabetic property, or the
// general category Nd, Nl or No. False beyond U+10FFFF.
bool is_unicode_alphanumeric(char32_t c);

// True for a character with the White_Space property.
bool is_unicode_white_space(char32_t c);

// True for a private-use character (general category Co: U+E000 to U+F8FF,
// U+F0000 to U+FFFFD, U+100000 to U+10FFFD; fixed in every Unicode version).
bool is_unicode_private_use(char32_t c);

// One character read from UTF-8: its code point and its length in bytes.
struct Utf8Character {
  char32_t code_point;
  std::size_t length;
};

// The character whose valid UTF-8 sequence begins at byte `i` of `text`
// (shortest form, no surrogate, at most U+10FFFF, complete), or a length of 0
// (and code point 0) when no valid sequence begins there. `i` must be less
// than text.size().
Utf8Character decode_utf8_at(std::string_view text, std::size_t i);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t c);

// The length in bytes of the valid UTF-8 sequence that begins at byte `i` of
// `text` (shortest form, no surrogate, at most U+10FFFF, complete), or 0 when
// no valid sequence begins there. `i` must be less than text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The offset of the first byte of `text` that does not begin a valid UTF-8
// sequence (see utf8_sequence_length), or absent when all of `text` is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// True when `text` holds nothing but Unicode white space (or nothing at
// all): what trimming would leave empty, found without reading past the
// first other character.
bool is_unicode_blank(std::string_view text);

// `text` without the Unicode white space at its two ends: a view into `text`.
// Bytes that are not valid UTF-8 are not white space and stay.
std::string_view trim_unicode_white_space(std::string_view text);

// The query text as a match expression: every alphanumeric character is
// copied unchanged, and so is every private-use character (the full-text
// tokenizer reads those as parts of words, so a word holding one must stay
// whole to match the turn it came from), and so are space, tab, line feed
// and carriage return;
// every other character (punctuation, symbols, control characters) becomes
// one ASCII space; the result is trimmed of white space at both ends. A byte
// that does not begin a valid UTF-8 sequence counts as one non-alphanumeric
// character.
//
// Other white space (no-break space, ideographic space, line separator,
// vertical tab...) also becomes an ASCII space: the full-text engine
// separates words at those four alone, and would read a word joined by a
// no-break space as one phrase, or reject a vertical tab outright.
std::string sanitize_match_text(std::string_view text);

// The words of `text`: its maximal runs of characters that are not Unicode
// white space, in order, as views into `text`. Bytes that are not valid UTF-8
// belong to the word around them.
std::vector<std::string_view> split_on_unicode_white_space(std::string_view text);

// `text` with every character replaced by its simple lowercase mapping (A to
// a, Ä to ä, Д to д), one character for one. Bytes that are not valid UTF-8
// are copied as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace tarnu
