#include "engine/src/text/stop_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string_view>

namespace tarnu {
namespace {

TEST(StopWords, ListIsSortedLowerCaseAsciiWithoutDuplicates) {
  const auto words = stop_words();
  ASSERT_FALSE(words.empty());
  for (const std::string_view word : words) {
    EXPECT_FALSE(word.empty());
    EXPECT_TRUE(std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; })) << word;
    EXPECT_TRUE(is_stop_word(word)) << word;
  }
  EXPECT_TRUE(std::ranges::is_sorted(words));
  EXPECT_EQ(std::ranges::adjacent_find(words), words.end());
}

struct StopWordCase {
  std::string_view token;
  bool stop;
};

void PrintTo(const StopWordCase& c, std::ostream* os) { *os << '"' << c.token << '"'; }

class StopWordTest : public testing::TestWithParam<StopWordCase> {};

TEST_P(StopWordTest, Membership) { EXPECT_EQ(is_stop_word(GetParam().token), GetParam().stop) << GetParam().token; }

INSTANTIATE_TEST_SUITE_P(
    Members, StopWordTest,
    testing::Values(
        // The first and last entries, question words, auxiliaries, pronouns.
        StopWordCase{"a", true}, StopWordCase{"yourselves", true}, StopWordCase{"what", true},
        StopWordCase{"when", true}, StopWordCase{"where", true}, StopWordCase{"which", true},
        StopWordCase{"who", true}, StopWordCase{"whom", true}, StopWordCase{"whose", true},
        StopWordCase{"why", true}, StopWordCase{"how", true}, StopWordCase{"did", true},
        StopWordCase{"would", true}, StopWordCase{"her", true}, StopWordCase{"the", true},
        // What the tokenizer leaves of "what's", "don't", "I'll", "I'm",
        // "you're", "we've", "I'd", "doesn't", "can't", "wouldn't".
        StopWordCase{"s", true}, StopWordCase{"don", true}, StopWordCase{"t", true},
        StopWordCase{"ll", true}, StopWordCase{"m", true}, StopWordCase{"re", true},
        StopWordCase{"ve", true}, StopWordCase{"d", true}, StopWordCase{"doesn", true},
        StopWordCase{"can", true}, StopWordCase{"wouldn", true}));

INSTANTIATE_TEST_SUITE_P(
    NotMembers, StopWordTest,
    testing::Values(
        // Content words some lists carry.
        StopWordCase{"like", false}, StopWordCase{"love", false}, StopWordCase{"time", false},
        StopWordCase{"year", false}, StopWordCase{"people", false}, StopWordCase{"good", false},
        StopWordCase{"new", false}, StopWordCase{"first", false}, StopWordCase{"day", false},
        // Ambiguous once lower case: the month, the past of "win".
        StopWordCase{"may", false}, StopWordCase{"won", false},
        // Compared as given: not lower-cased, not trimmed, not a prefix.
        StopWordCase{"The", false}, StopWordCase{"the ", false}, StopWordCase{"th", false},
        StopWordCase{"", false}, StopWordCase{"zzz", false}, StopWordCase{"aa", false}));

}  // namespace
}  // namespace tarnu
