// English stop words: the function words and question words that a
// full-text query can drop without losing what it asks about.
#pragma once

#include <span>
#include <string_view>

namespace tarnu {

// Whether `token` is on the built-in English stop list. Tokens are compared
// as they are: the list holds the full-text tokenizer's lower-case output,
// with the pieces it splits contractions into ("what's" -> "what" "s",
// "don't" -> "don" "t", "we'll" -> "we" "ll"), so "The" is not on it.
bool is_stop_word(std::string_view token);

// The list itself: lower-case ASCII, sorted by byte, without duplicates.
// Static storage: the views stay valid for the life of the program.
std::span<const std::string_view> stop_words();

}  // namespace tarnu
