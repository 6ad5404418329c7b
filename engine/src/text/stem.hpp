// English stemming of full-text tokens: the Porter suffix-stripping
// algorithm, and how far a stem pins down the tokens that have it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

// The Porter stem of `token` (M.F. Porter, 1980, "An algorithm for suffix
// stripping"), in the form of Porter's own ANSI C release: step 2 maps "bli"
// to "ble" (where the paper maps "abli" to "able") and also maps "logi" to
// "log", and tokens of one or two letters are left as they are. So
// "painting", "painted" and "paints" all give "paint", "possibly" gives
// "possibl" and "archaeology" "archaeolog".
//
// `token` is meant to be the full-text tokenizer's output (lower case,
// diacritics removed). Only a token made entirely of the letters 'a' to 'z' is
// stemmed; any other token (one holding a digit, an upper-case letter, any
// other byte or non-ASCII text) comes back unchanged, and so does the empty
// token. The result is never longer than `token`, and the only allocation is
// the returned string's: nothing is thrown but std::bad_alloc from it.
std::string porter_stem(std::string_view token);

// Whether `token` is one porter_stem treats as an English word: not empty,
// and made of the letters 'a' to 'z' alone. Any other token is its own and
// only form.
bool is_english_word(std::string_view token);

// A length L such that every token t with porter_stem(t) == stem starts with
// stem.substr(0, L): every token that stems to `stem` lies in the range of
// strings that begin with that prefix. At least 1 for a non-empty stem, at
// most stem.size(); 0 only for the empty stem. Meaningful for any `stem`
// (for a string no token stems to, the claim holds vacuously).
//
// The value: stem.size(), except max(1, stem.size() - 1) when `stem` is made
// of 'a' to 'z' only and ends with 'e', 'i' or 'l'. Why it holds:
//
// Every step of the algorithm replaces a suffix of the word: the word becomes
// w[0, j) + r. Write each replacement as keeping the longest common prefix of
// the suffix and r and writing only the rest ("ational" -> "ate" keeps "at"
// and writes "e"; "sses" -> "ss" and "ies" -> "i" write nothing). By
// induction the word is always t[0, c) + x, a prefix of the token followed by
// written letters x, and a later step either cuts into x (shortening it) or
// cuts before it (and x becomes what that step writes). So t starts with
// stem[0, stem.size() - x.size()), and the bound is how long x can be at the
// end.
//   - Step 1 writes at most one letter, at the end: the 'e' of "at" -> "ate",
//     "bl" -> "ble", "iz" -> "ize" and of the short-syllable rule, or the 'i'
//     of y -> i (which needs a final 'y', so never after an appended 'e').
//   - Every rule of step 2 changes the word's last letter, so it cuts before
//     that letter and x becomes what it writes: one 'e' ("enci" -> "ence",
//     "ation" -> "ate", "bli" -> "ble", ...), nothing ("tional" -> "tion",
//     "logi" -> "log", ...), or "le" for "biliti" -> "ble".
//   - Steps 3, 4 and 5 only delete, so x only shrinks.
//   - "biliti" -> "ble" (condition: m(v) > 0, v the part before "biliti")
//     leaves "vble", which no rule of step 3 matches; step 4 deletes "able"
//     or "ible" if it can; otherwise step 5 deletes the final 'e', because
//     m(vbl) >= m(v) > 0 and "vbl" does not end consonant-vowel-consonant.
//     Either way at most the "l" of "le" stays.
// So x is empty or one letter, 'e', 'i' or 'l', at the end of the stem: a stem
// ending otherwise is a prefix of every token that has it. The first letter
// is never written (c >= 1): step 1a leaves at least "ss", "i" or two letters
// of a token of three or more, every later rule's condition needs a vowel or
// a positive measure in the part it keeps, and undoubling a consonant leaves
// its first copy, so L >= 1. A token that is not stemmed
// is its own stem, a prefix of itself; a stem that is not all 'a' to 'z' can
// only come from such a token.
std::size_t stem_shared_prefix(std::string_view stem);

}  // namespace tarnu
