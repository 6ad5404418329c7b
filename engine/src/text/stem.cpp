#include "engine/src/text/stem.hpp"

#include <algorithm>
#include <span>

namespace tarnu {
namespace {

// The algorithm's terms, over the part of the word a rule would keep (its
// "stem", w[0, end)):
//   - a consonant is a letter other than a, e, i, o, u, and other than a 'y'
//     that follows a consonant ("toy": y consonant; "syzygy": y vowels);
//   - the measure m of a string is n in its form [C](VC)^n[V], C and V runs
//     of consonants and vowels.
bool is_vowel_letter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Whether w[i] is a consonant, knowing whether the letter before it is
// (`previous_consonant`, unused for the first letter).
bool is_consonant_after(std::string_view w, std::size_t i, bool previous_consonant) {
  if (w[i] == 'y') return i == 0 || !previous_consonant;
  return !is_vowel_letter(w[i]);
}

// Whether w[i] is a consonant. A run of 'y' alternates, so this looks back
// only to the letter before the run (iteratively: a token may be long).
bool is_consonant(std::string_view w, std::size_t i) {
  std::size_t start = i;
  while (start > 0 && w[start] == 'y' && w[start - 1] == 'y') --start;
  bool consonant = is_consonant_after(w, start, start > 0 && !is_vowel_letter(w[start - 1]));
  for (std::size_t j = start + 1; j <= i; ++j) consonant = is_consonant_after(w, j, consonant);
  return consonant;
}

// m(w[0, end)): the number of places where a vowel is followed by a consonant.
int measure(std::string_view w, std::size_t end) {
  int m = 0;
  bool previous_consonant = true;  // so that a leading consonant counts for nothing
  for (std::size_t i = 0; i < end; ++i) {
    const bool consonant = is_consonant_after(w, i, previous_consonant);
    if (consonant && !previous_consonant) ++m;
    previous_consonant = consonant;
  }
  return m;
}

// *v*: w[0, end) holds a vowel.
bool has_vowel(std::string_view w, std::size_t end) {
  bool previous_consonant = true;
  for (std::size_t i = 0; i < end; ++i) {
    previous_consonant = is_consonant_after(w, i, previous_consonant);
    if (!previous_consonant) return true;
  }
  return false;
}

// *d: w[0, end) ends with a double consonant ("tt", "ss").
bool ends_double_consonant(std::string_view w, std::size_t end) {
  return end >= 2 && w[end - 1] == w[end - 2] && is_consonant(w, end - 1);
}

// *o: w[0, end) ends consonant-vowel-consonant, the last not w, x or y
// ("hop", "fil"; not "snow", "box", "tray").
bool ends_cvc(std::string_view w, std::size_t end) {
  if (end < 3) return false;
  const char last = w[end - 1];
  return is_consonant(w, end - 1) && !is_consonant(w, end - 2) && is_consonant(w, end - 3) &&
         last != 'w' && last != 'x' && last != 'y';
}

struct Rule {
  std::string_view suffix;
  std::string_view replacement;
};

// The rules of steps 2 to 4. Within each table a suffix comes before every
// shorter suffix of it ("ational" before "tional", "ement" before "ment"), so
// the first rule whose suffix the word ends with is the one with the longest
// suffix, which is the rule the algorithm applies. When its condition fails,
// the step leaves the word as it is: no shorter suffix is tried.
constexpr Rule kStep2[] = {
    {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},   {"anci", "ance"},
    {"izer", "ize"},    {"bli", "ble"},     {"alli", "al"},     {"entli", "ent"},
    {"eli", "e"},       {"ousli", "ous"},   {"ization", "ize"}, {"ation", "ate"},
    {"ator", "ate"},    {"alism", "al"},    {"iveness", "ive"}, {"fulness", "ful"},
    {"ousness", "ous"}, {"aliti", "al"},    {"iviti", "ive"},   {"biliti", "ble"},
    {"logi", "log"},
};

constexpr Rule kStep3[] = {
    {"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"iciti", "ic"},
    {"ical", "ic"},  {"ful", ""},   {"ness", ""},
};

// "ion" is removed only after 's' or 't' (checked where the table is used).
constexpr Rule kStep4[] = {
    {"al", ""},  {"ance", ""}, {"ence", ""}, {"er", ""},    {"ic", ""},   {"able", ""},
    {"ible", ""}, {"ant", ""}, {"ement", ""}, {"ment", ""}, {"ent", ""},  {"ion", ""},
    {"ou", ""},  {"ism", ""},  {"ate", ""},  {"iti", ""},   {"ous", ""},  {"ive", ""},
    {"ize", ""},
};

// The word being stemmed, in the string that is returned: every step
// shortens it or leaves its length, except step 1b's added 'e', which follows
// a removed "ed" or "ing", so it never outgrows the token's bytes.
class Word {
 public:
  explicit Word(std::string& w) : w_(w) {}

  bool ends_with(std::string_view suffix) const {
    return w_.size() >= suffix.size() && std::string_view(w_).ends_with(suffix);
  }

  // The length of the part before `suffix`, which the word ends with.
  std::size_t stem_end(std::string_view suffix) const { return w_.size() - suffix.size(); }

  void replace_suffix(std::string_view suffix, std::string_view replacement) {
    w_.resize(stem_end(suffix));
    w_.append(replacement);
  }

  // The rule of `rules` with the longest suffix the word ends with, or none.
  const Rule* longest_match(std::span<const Rule> rules) const {
    const auto it =
        std::ranges::find_if(rules, [this](const Rule& rule) { return ends_with(rule.suffix); });
    return it == rules.end() ? nullptr : &*it;
  }

  // Steps 2 and 3: the matching rule applies when m(stem) > 0.
  void replace_if_measure_positive(std::span<const Rule> rules) {
    const Rule* rule = longest_match(rules);
    if (rule != nullptr && measure(w_, stem_end(rule->suffix)) > 0) {
      replace_suffix(rule->suffix, rule->replacement);
    }
  }

  void step1a() {
    if (ends_with("sses")) {
      replace_suffix("sses", "ss");
    } else if (ends_with("ies")) {
      replace_suffix("ies", "i");
    } else if (!ends_with("ss") && ends_with("s")) {
      replace_suffix("s", "");
    }
  }

  void step1b() {
    if (ends_with("eed")) {
      if (measure(w_, stem_end("eed")) > 0) replace_suffix("eed", "ee");
      return;
    }
    std::string_view removed;
    if (ends_with("ed")) {
      removed = "ed";
    } else if (ends_with("ing")) {
      removed = "ing";
    } else {
      return;
    }
    if (!has_vowel(w_, stem_end(removed))) return;
    replace_suffix(removed, "");
    // Undo what the removal broke: "conflat(ed)" -> "conflate",
    // "hopp(ing)" -> "hop", "fil(ing)" -> "file".
    if (ends_with("at") || ends_with("bl") || ends_with("iz")) {
      w_.push_back('e');
    } else if (ends_double_consonant(w_, w_.size())) {
      const char last = w_.back();
      if (last != 'l' && last != 's' && last != 'z') w_.pop_back();
    } else if (measure(w_, w_.size()) == 1 && ends_cvc(w_, w_.size())) {
      w_.push_back('e');
    }
  }

  void step1c() {
    if (ends_with("y") && has_vowel(w_, stem_end("y"))) w_.back() = 'i';
  }

  void step2() { replace_if_measure_positive(kStep2); }

  void step3() { replace_if_measure_positive(kStep3); }

  void step4() {
    const Rule* rule = longest_match(kStep4);
    if (rule == nullptr) return;
    const std::size_t end = stem_end(rule->suffix);
    if (rule->suffix == "ion" && (end == 0 || (w_[end - 1] != 's' && w_[end - 1] != 't'))) return;
    if (measure(w_, end) > 1) w_.resize(end);
  }

  void step5() {
    if (ends_with("e")) {
      const std::size_t end = stem_end("e");
      const int m = measure(w_, end);
      if (m > 1 || (m == 1 && !ends_cvc(w_, end))) w_.pop_back();
    }
    if (ends_with("ll") && measure(w_, w_.size()) > 1) w_.pop_back();
  }

 private:
  std::string& w_;
};

}  // namespace

bool is_english_word(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string porter_stem(std::string_view token) {
  std::string stem(token);
  // One or two letters are too short to carry a suffix ("as", "is" stay).
  if (token.size() <= 2 || !is_english_word(token)) return stem;
  Word word(stem);
  word.step1a();
  word.step1b();
  word.step1c();
  word.step2();
  word.step3();
  word.step4();
  word.step5();
  return stem;
}

std::size_t stem_shared_prefix(std::string_view stem) {
  // See the header for why only a final 'e', 'i' or 'l' can have been
  // written by a rule rather than taken from the token.
  if (!is_english_word(stem)) return stem.size();
  const char last = stem.back();
  if (last != 'e' && last != 'i' && last != 'l') return stem.size();
  return std::max<std::size_t>(1, stem.size() - 1);
}

}  // namespace tarnu
