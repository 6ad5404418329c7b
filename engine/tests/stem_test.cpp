#include "engine/src/text/stem.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

#include "engine/tests/failing_allocation.hpp"

namespace tarnu {
namespace {

// Whether `token` lies in the range of terms the shared prefix of `stem`
// selects, with the prefix length in its bounds (at least 1, at most the
// stem), as the full-text retriever relies on.
testing::AssertionResult covered_by_shared_prefix(std::string_view token, std::string_view stem) {
  const std::size_t length = stem_shared_prefix(stem);
  if (length > stem.size() || (length == 0 && !stem.empty())) {
    return testing::AssertionFailure() << "shared prefix " << length << " of stem \"" << stem << "\"";
  }
  if (!token.starts_with(stem.substr(0, length))) {
    return testing::AssertionFailure() << "\"" << token << "\" does not start with \""
                                       << stem.substr(0, length) << "\", the shared prefix of its stem \""
                                       << stem << "\"";
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// porter_stem, case by case

struct StemCase {
  std::string_view token;
  std::string_view stem;
};

void PrintTo(const StemCase& c, std::ostream* os) { *os << '"' << c.token << "\" -> \"" << c.stem << '"'; }

class StemTest : public testing::TestWithParam<StemCase> {};

TEST_P(StemTest, StemsTheToken) {
  const auto [token, stem] = GetParam();
  EXPECT_EQ(porter_stem(token), stem) << token;
  EXPECT_TRUE(covered_by_shared_prefix(token, stem));
}

// The pairs of Porter's paper, each carried through every step (the paper
// shows one step at a time: "relational" -> "relate" in step 2 ends as
// "relat" after step 4).
INSTANTIATE_TEST_SUITE_P(
    PaperStep1, StemTest,
    testing::Values(StemCase{"caresses", "caress"}, StemCase{"ponies", "poni"}, StemCase{"ties", "ti"},
                    StemCase{"caress", "caress"}, StemCase{"cats", "cat"}, StemCase{"feed", "feed"},
                    StemCase{"agreed", "agre"}, StemCase{"plastered", "plaster"}, StemCase{"bled", "bled"},
                    StemCase{"motoring", "motor"}, StemCase{"sing", "sing"},
                    StemCase{"conflated", "conflat"}, StemCase{"troubled", "troubl"},
                    StemCase{"sized", "size"}, StemCase{"hopping", "hop"}, StemCase{"tanned", "tan"},
                    StemCase{"falling", "fall"}, StemCase{"hissing", "hiss"}, StemCase{"fizzed", "fizz"},
                    StemCase{"failing", "fail"}, StemCase{"filing", "file"}, StemCase{"happy", "happi"},
                    StemCase{"sky", "sky"}));

INSTANTIATE_TEST_SUITE_P(
    PaperSteps2To5, StemTest,
    testing::Values(
        StemCase{"relational", "relat"}, StemCase{"conditional", "condit"}, StemCase{"rational", "ration"},
        StemCase{"valenci", "valenc"}, StemCase{"hesitanci", "hesit"}, StemCase{"digitizer", "digit"},
        StemCase{"conformabli", "conform"}, StemCase{"radicalli", "radic"},
        StemCase{"differentli", "differ"}, StemCase{"vileli", "vile"}, StemCase{"analogousli", "analog"},
        StemCase{"vietnamization", "vietnam"}, StemCase{"predication", "predic"},
        StemCase{"operator", "oper"}, StemCase{"feudalism", "feudal"}, StemCase{"decisiveness", "decis"},
        StemCase{"hopefulness", "hope"}, StemCase{"callousness", "callous"},
        StemCase{"formaliti", "formal"}, StemCase{"sensitiviti", "sensit"},
        StemCase{"sensibiliti", "sensibl"}, StemCase{"triplicate", "triplic"},
        StemCase{"formative", "form"}, StemCase{"formalize", "formal"}, StemCase{"electriciti", "electr"},
        StemCase{"electrical", "electr"}, StemCase{"hopeful", "hope"}, StemCase{"goodness", "good"},
        StemCase{"revival", "reviv"}, StemCase{"allowance", "allow"}, StemCase{"inference", "infer"},
        StemCase{"airliner", "airlin"}, StemCase{"gyroscopic", "gyroscop"},
        StemCase{"adjustable", "adjust"}, StemCase{"defensible", "defens"}, StemCase{"irritant", "irrit"},
        StemCase{"replacement", "replac"}, StemCase{"adjustment", "adjust"},
        StemCase{"dependent", "depend"}, StemCase{"adoption", "adopt"}, StemCase{"homologou", "homolog"},
        StemCase{"communism", "commun"}, StemCase{"activate", "activ"}, StemCase{"angulariti", "angular"},
        StemCase{"homologous", "homolog"}, StemCase{"effective", "effect"},
        StemCase{"bowdlerize", "bowdler"}, StemCase{"probate", "probat"}, StemCase{"rate", "rate"},
        StemCase{"cease", "ceas"}, StemCase{"controll", "control"}, StemCase{"roll", "roll"},
        StemCase{"generalizations", "gener"}, StemCase{"oscillators", "oscil"}));

// Where Porter's C release departs from the paper, and the corners of the
// definitions: 'y' as a vowel or a consonant, any doubled consonant undone.
INSTANTIATE_TEST_SUITE_P(
    CRelease, StemTest,
    testing::Values(
        // "bli" -> "ble" (the paper: "abli" -> "able").
        StemCase{"possibly", "possibl"}, StemCase{"incredibly", "incred"},
        // "logi" -> "log", when m > 0 before it.
        StemCase{"archaeology", "archaeolog"}, StemCase{"biology", "biologi"},
        // One or two letters stay (the paper's step 1a would make "as" "a").
        StemCase{"as", "as"}, StemCase{"is", "is"}, StemCase{"s", "s"},
        StemCase{"painting", "paint"}, StemCase{"painted", "paint"}, StemCase{"paints", "paint"},
        StemCase{"trekked", "trek"}, StemCase{"revving", "rev"},
        StemCase{"syzygy", "syzygi"}, StemCase{"toy", "toi"}, StemCase{"played", "plai"},
        StemCase{"ies", "i"}, StemCase{"sensibility", "sensibl"}));

// Only a token of 'a' to 'z' is stemmed.
INSTANTIATE_TEST_SUITE_P(
    NotStemmed, StemTest,
    testing::Values(StemCase{"", ""}, StemCase{"2023", "2023"}, StemCase{"painting2", "painting2"},
                    StemCase{"Painting", "Painting"}, StemCase{"caf\u00e9s", "caf\u00e9s"},
                    StemCase{"\u043a\u043e\u0448\u043a\u0438", "\u043a\u043e\u0448\u043a\u0438"},
                    StemCase{"snake_cases", "snake_cases"},
                    StemCase{std::string_view("cats\0s", 6), std::string_view("cats\0s", 6)},
                    StemCase{"\xff\xfe", "\xff\xfe"}));

TEST(StemLongTokens, RunInLinearTime) {
  // A run of 'y' alternates vowel and consonant: the classification looks
  // back along it without recursing per letter.
  const std::string ys(1'000'000, 'y');
  EXPECT_EQ(porter_stem(ys), ys.substr(0, ys.size() - 1) + "i");
  const std::string long_word = std::string(500'000, 'b') + std::string(500'000, 'a') + "tionalizations";
  EXPECT_EQ(porter_stem(long_word), long_word.substr(0, long_word.size() - 10));
}

TEST(StemAllocation, AllocatesOnlyTheResult) {
  if (!testing_allocation::supported()) GTEST_SKIP() << "operator new is the sanitizers' here";
  // Longer than the short-string buffer, and through each step that adds a
  // letter after removing some: no allocation after the result's own.
  for (const std::string_view token :
       {"misappropriating", "uncharacteristically", "internationalizations", "overcomplicated"}) {
    testing_allocation::fail_allocation(2);
    const std::string stem = porter_stem(token);
    EXPECT_FALSE(testing_allocation::failed_and_disarm()) << token;
    EXPECT_LE(stem.size(), token.size());
  }
}

// ---------------------------------------------------------------------------
// stem_shared_prefix

struct SharedPrefixCase {
  std::string_view stem;
  std::size_t length;
};

void PrintTo(const SharedPrefixCase& c, std::ostream* os) { *os << '"' << c.stem << '"'; }

class StemSharedPrefixTest : public testing::TestWithParam<SharedPrefixCase> {};

TEST_P(StemSharedPrefixTest, Length) {
  EXPECT_EQ(stem_shared_prefix(GetParam().stem), GetParam().length) << GetParam().stem;
}

// The final letter is left out exactly where a rule can have written it:
// "filing" -> "file", "happy" -> "happi", "sensibility" -> "sensibl".
INSTANTIATE_TEST_SUITE_P(
    Stem, StemSharedPrefixTest,
    testing::Values(SharedPrefixCase{"paint", 5}, SharedPrefixCase{"gener", 5}, SharedPrefixCase{"file", 3},
                    SharedPrefixCase{"happi", 4}, SharedPrefixCase{"sensibl", 6},
                    SharedPrefixCase{"e", 1}, SharedPrefixCase{"ti", 1}, SharedPrefixCase{"a", 1},
                    SharedPrefixCase{"", 0}, SharedPrefixCase{"2023", 4}, SharedPrefixCase{"Tile", 4},
                    SharedPrefixCase{"caf\u00e9", 5}));

// Tokens whose stem's last letter was written by a rule: each needs the
// shorter prefix.
TEST(StemSharedPrefix, WrittenLastLettersAreLeftOut) {
  for (const auto& [token, stem] : {std::pair<std::string_view, std::string_view>{"filing", "file"},
                                   {"happy", "happi"},
                                   {"sensibility", "sensibl"}}) {
    ASSERT_EQ(porter_stem(token), stem);
    EXPECT_FALSE(token.starts_with(stem)) << token;
    EXPECT_TRUE(covered_by_shared_prefix(token, stem));
  }
}

// Words made of a short random start and a chain of the suffixes the rules
// look for, so that steps meet in combinations a vocabulary seldom has
// ("...bilities", "...ationally", "...ativeness").
TEST(StemSharedPrefix, HoldsForSuffixChains) {
  constexpr std::string_view kPieces[] = {
      "s",     "es",    "ies",   "sses", "ed",     "eed",   "ing",     "y",      "ly",    "at",
      "bl",    "iz",    "ational", "tional", "enci", "anci", "izer",  "bli",    "alli",  "entli",
      "eli",   "ousli", "ization", "ation", "ator", "alism", "iveness", "fulness", "ousness", "aliti",
      "iviti", "biliti", "bility", "logi",  "logy",  "icate", "ative",  "alize",  "iciti", "ical",
      "ful",   "ness",  "al",    "ance",  "ence",  "er",    "ic",      "able",   "ible",  "ant",
      "ement", "ment",  "ent",   "sion",  "tion",  "ou",    "ism",     "ate",    "iti",   "ous",
      "ive",   "ize",   "e",     "ll",    "l",     "tt",    "kk",      "ss",     "zz",    "w",
      "x",     "yy",
  };
  constexpr std::string_view kLetters = "abcdeilmnorstuvwyz";
  std::mt19937 random(20240611);
  auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int i = 0; i < 200'000; ++i) {
    std::string token;
    for (std::size_t n = pick(5); n > 0; --n) token += kLetters[pick(kLetters.size())];
    for (std::size_t n = 1 + pick(3); n > 0; --n) token += kPieces[pick(std::size(kPieces))];
    const std::string stem = porter_stem(token);
    ASSERT_TRUE(covered_by_shared_prefix(token, stem));
    ASSERT_LE(stem.size(), token.size()) << token;
  }
}

// ---------------------------------------------------------------------------
// The vocabulary: every a-z word of the LoCoMo conversations and the paper's
// examples, stemmed by independent implementations of Porter's C release
// (scripts/porter_vocabulary.py wrote the file).

TEST(StemVocabulary, MatchesTheIndependentStems) {
  const std::string path = std::string(TARNU_TEST_DATA_DIR) + "/porter_vocabulary.tsv";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::size_t words = 0;
  std::size_t mismatches = 0;
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << "line " << words + 1 << " of " << path << ": " << line;
    const std::string_view word = std::string_view(line).substr(0, tab);
    const std::string_view stem = std::string_view(line).substr(tab + 1);
    ++words;
    const std::string ours = porter_stem(word);
    if (ours != stem) {
      ++mismatches;
      ADD_FAILURE() << word << ": \"" << ours << "\", expected \"" << stem << "\"";
    }
    EXPECT_TRUE(covered_by_shared_prefix(word, stem));
  }
  EXPECT_GT(words, 5000u) << path;
  EXPECT_EQ(mismatches, 0u) << "of " << words << " words";
}

}  // namespace
}  // namespace tarnu
