#include "engine/src/text/unicode.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// sanitize_match_text

struct SanitizeCase {
  const char* name;
  std::string_view input;
  std::string_view expected;
};

void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << c.name; }

class UnicodeSanitizeTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(UnicodeSanitizeTest, MapsEveryCharacter) {
  EXPECT_EQ(sanitize_match_text(GetParam().input), GetParam().expected) << GetParam().input;
}

// Literals are split where a hex escape would otherwise swallow the next
// letter ("\xff" "b").
INSTANTIATE_TEST_SUITE_P(
    Unicode, UnicodeSanitizeTest,
    testing::Values(
        SanitizeCase{"Apostrophe", "what's up?", "what s up"},
        SanitizeCase{"FullTextOperators", R"x(a*b-c:d^e(f)"g")x", "a b c d e f  g"},
        SanitizeCase{"OperatorWordsStay", "cats OR dogs NOT birds", "cats OR dogs NOT birds"},
        SanitizeCase{"AsciiPunctuation", "snake_case, e-mail; 3.14!", "snake case  e mail  3 14"},
        SanitizeCase{"Cyrillic", "Привет, мир!", "Привет  мир"},
        SanitizeCase{"GreekAnoTeleia", "Καλημέρα\u0387κόσμε", "Καλημέρα κόσμε"},
        SanitizeCase{"Cjk", "東京、大阪。", "東京 大阪"},
        SanitizeCase{"ArabicWithArabicIndicDigit", "مرحبا، ٣ أيام؟", "مرحبا  ٣ أيام"},
        // Devanagari vowel signs are Alphabetic; the virama (U+094D) is not.
        SanitizeCase{"DevanagariDigitsAndSigns", "किताब १२३ क्या", "किताब १२३ क या"},
        SanitizeCase{"OtherNumbers", "Ⅻ x² ½", "Ⅻ x² ½"},
        // U+0301 is not Alphabetic: a decomposed é loses its accent; the
        // precomposed one stays whole.
        SanitizeCase{"CombiningAcute", "e\u0301t\u00E9", "e t\u00E9"},
        SanitizeCase{"EmojiWithVariationSelector", "I ❤️ tea 🍵", "I    tea"},
        SanitizeCase{"Symbols", "5€ + 3$ = 8 ©", "5    3    8"},
        // Circled and squared Latin letters are Alphabetic, emoji-like or not.
        SanitizeCase{"EnclosedLetters", "Ⓐ🅰", "Ⓐ🅰"},
        SanitizeCase{"FourByteLettersAndDigits", "𝔸𝟙 𠀀", "𝔸𝟙 𠀀"},
        // The full-text tokenizer reads private-use characters as parts of
        // words: a word holding one stays whole, so it matches itself.
        SanitizeCase{"PrivateUseStaysInItsWord", "private\uE000use \U000F0000 x\U0010FFFD.", "private\uE000use \U000F0000 x\U0010FFFD"},
        // The full-text engine separates words at ASCII space, tab, LF and
        // CR only: other white space becomes a space, and is trimmed at the
        // ends like any.
        SanitizeCase{"AsciiSeparatorsKept", "a\tb\nc\rd e", "a\tb\nc\rd e"},
        SanitizeCase{"OtherWhiteSpaceBecomesASpace", "\u00A0a\u3000b\u2028c\tD\u0085\vE\fF\u00A0",
                     "a b c\tD  E F"},
        SanitizeCase{"ControlAndFormatCharacters", "a\0b\x1b"
                                                   "c\u200Bd\uFEFFe"sv,
                     "a b c d e"},
        SanitizeCase{"LoneBytes", "a\xff"
                                  "b\x80"
                                  "c",
                     "a b c"},
        SanitizeCase{"Overlong", "\xc1\x81"
                                 "x\xe0\x80\xaf"
                                 "y",
                     "x   y"},
        SanitizeCase{"Surrogate", "a\xed\xa0\x80"
                                  "b",
                     "a   b"},
        SanitizeCase{"AboveLastCodePoint", "a\xf4\x90\x80\x80"
                                           "b",
                     "a    b"},
        SanitizeCase{"TruncatedInside", "a\xe6\x9d"
                                        "b",
                     "a  b"},
        SanitizeCase{"TruncatedBeforeValidCharacter", "\xf0\x9f\u00E9", "\u00E9"},
        SanitizeCase{"TruncatedAtEnd", "a\xe6\x9d", "a"},
        SanitizeCase{"Empty", "", ""},
        SanitizeCase{"OnlyPunctuation", "?!.,;'\"-*", ""},
        SanitizeCase{"OnlyWhiteSpace", " \t\u3000\u2029 ", ""}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Character properties

struct PropertyCase {
  char32_t code_point;
  bool alphanumeric;
  bool white_space;
};

void PrintTo(const PropertyCase& c, std::ostream* os) {
  *os << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.code_point);
}

class UnicodePropertyTest : public testing::TestWithParam<PropertyCase> {};

TEST_P(UnicodePropertyTest, MatchesTheCharacterDatabase) {
  const PropertyCase& p = GetParam();
  EXPECT_EQ(is_unicode_alphanumeric(p.code_point), p.alphanumeric);
  EXPECT_EQ(is_unicode_white_space(p.code_point), p.white_space);
}

// Code points on both sides of range boundaries, including the first and
// last ranges of both tables and the ends of the code space.
INSTANTIATE_TEST_SUITE_P(
    Unicode, UnicodePropertyTest,
    testing::Values(PropertyCase{0x0000, false, false}, PropertyCase{0x0008, false, false},
                    PropertyCase{0x0009, false, true},   // tab: first white-space range
                    PropertyCase{0x000D, false, true}, PropertyCase{0x000E, false, false},
                    PropertyCase{0x001C, false, false},  // file separator: no White_Space
                    PropertyCase{0x0020, false, true}, PropertyCase{0x002F, false, false},
                    PropertyCase{0x0030, true, false},  // '0': first alphanumeric range
                    PropertyCase{0x0039, true, false}, PropertyCase{0x003A, false, false},
                    PropertyCase{0x0040, false, false}, PropertyCase{0x0041, true, false},
                    PropertyCase{0x005A, true, false}, PropertyCase{0x005F, false, false},
                    PropertyCase{0x007A, true, false}, PropertyCase{0x007B, false, false},
                    PropertyCase{0x0085, false, true}, PropertyCase{0x00A0, false, true},
                    PropertyCase{0x00AA, true, false},  // ª: Alphabetic Lo
                    PropertyCase{0x00B2, true, false},  // ²: No
                    PropertyCase{0x00B7, false, false}, PropertyCase{0x00BD, true, false},
                    PropertyCase{0x00D7, false, false}, PropertyCase{0x0301, false, false},
                    PropertyCase{0x0345, true, false},  // a combining mark that is Alphabetic
                    PropertyCase{0x093F, true, false}, PropertyCase{0x094D, false, false},
                    PropertyCase{0x0966, true, false}, PropertyCase{0x1680, false, true},
                    PropertyCase{0x180E, false, false},  // no longer White_Space
                    PropertyCase{0x1FFF, false, false}, PropertyCase{0x2000, false, true},
                    PropertyCase{0x200A, false, true}, PropertyCase{0x200B, false, false},
                    PropertyCase{0x2028, false, true}, PropertyCase{0x2029, false, true},
                    PropertyCase{0x202F, false, true}, PropertyCase{0x205F, false, true},
                    PropertyCase{0x216B, true, false},  // Ⅻ: Nl
                    PropertyCase{0x3000, false, true},  // last white-space range
                    PropertyCase{0x3001, false, false}, PropertyCase{0x3007, true, false},
                    PropertyCase{0x3400, true, false},  // a <..., First> / <..., Last> block
                    PropertyCase{0x4DBF, true, false}, PropertyCase{0x4DC0, false, false},
                    PropertyCase{0xAC00, true, false}, PropertyCase{0xD7A3, true, false},
                    PropertyCase{0xD800, false, false}, PropertyCase{0xFEFF, false, false},
                    PropertyCase{0x1F600, false, false}, PropertyCase{0x20000, true, false},
                    PropertyCase{0x2A6DF, true, false}, PropertyCase{0x2A6E0, false, false},
                    PropertyCase{0x3FFFD, false, false}, PropertyCase{0x10FFFF, false, false},
                    PropertyCase{0x110000, false, false}, PropertyCase{0xFFFFFFFF, false, false}));

TEST(UnicodePropertySweepTest, AsciiAgreesWithTheCLocale) {
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_unicode_alphanumeric(c), std::isalnum(static_cast<int>(c)) != 0) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(is_unicode_white_space(c), std::isspace(static_cast<int>(c)) != 0) << static_cast<std::uint32_t>(c);
  }
}

TEST(UnicodePropertySweepTest, NoCharacterIsBothAlphanumericAndWhiteSpace) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_FALSE(is_unicode_alphanumeric(c) && is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every scalar value is decoded whole: kept byte for byte when it is
// alphanumeric, private-use or a word separator, one space otherwise.
TEST(UnicodePropertySweepTest, SanitizeDecodesEveryScalarValue) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string input = "x" + utf8(c) + "x";
    const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    const bool kept = is_unicode_alphanumeric(c) || is_unicode_private_use(c) || separator;
    ASSERT_EQ(sanitize_match_text(input), kept ? input : "x x") << std::hex << static_cast<std::uint32_t>(c);
  }
}

// ---------------------------------------------------------------------------
// trim_unicode_white_space and split_on_unicode_white_space

TEST(UnicodeTrimTest, RemovesWhiteSpaceOfAnyScriptAtBothEndsOnly) {
  const std::string_view text = "\u3000 a\u00A0b\t\u2028";
  const std::string_view trimmed = trim_unicode_white_space(text);
  EXPECT_EQ(trimmed, "a\u00A0b");
  EXPECT_EQ(trimmed.data(), text.data() + 4);  // a view into the text
  EXPECT_EQ(trim_unicode_white_space("\u00A0\u0085 "), "");
  // Invalid bytes are not white space, even the start of an encoded NBSP.
  EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_white_space("a \xc2"), "a \xc2");
}

// Blank exactly when trimming leaves nothing.
TEST(UnicodeTrimTest, BlankMeansNothingButWhiteSpace) {
  for (const std::string_view text : {"", " ", "\u3000 \u00A0\t\u2028", "\u0085", " a ", "\xff", " \xc2", "\u200B"}) {
    EXPECT_EQ(is_unicode_blank(text), trim_unicode_white_space(text).empty()) << text;
  }
}

TEST(UnicodeLowercaseTest, MapsEveryScriptOneCharacterForOne) {
  EXPECT_EQ(unicode_lowercase("Paris PARIS"), "paris paris");
  EXPECT_EQ(unicode_lowercase("ÄÖÜ ÀÞ Ā Ǆ"), "äöü àþ ā ǆ");  // blocks, alternating pairs, titlecase digraph
  EXPECT_EQ(unicode_lowercase("МОСКВА Ωμέγα ΣΟΦΟΣ"), "москва ωμέγα σοφοσ");
  EXPECT_EQ(unicode_lowercase("Ⅻ Ⓐ 𐐀"), "ⅻ ⓐ 𐐨");  // number forms, circled letters, four-byte Deseret
  // Already lower, caseless, punctuation and invalid bytes pass through.
  EXPECT_EQ(unicode_lowercase("straße 東京 ٣ ?!\xff\xc2"), "straße 東京 ٣ ?!\xff\xc2");
  EXPECT_EQ(unicode_lowercase(""), "");
}

struct SplitCase {
  const char* name;
  std::string_view input;
  std::vector<std::string_view> words;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class UnicodeSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(UnicodeSplitTest, YieldsTheRunsBetweenWhiteSpace) {
  EXPECT_EQ(split_on_unicode_white_space(GetParam().input), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Unicode, UnicodeSplitTest,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"OnlyWhiteSpace", " \t\u3000 ", {}},
                    SplitCase{"AnyWhiteSpace", "  cats\tdogs\u3000東京\u00A0x² ", {"cats", "dogs", "東京", "x²"}},
                    SplitCase{"PunctuationIsPartOfAWord", "what's up?", {"what's", "up?"}},
                    SplitCase{"InvalidBytesArePartOfAWord", "a\xff b\xc2", {"a\xff", "b\xc2"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu
