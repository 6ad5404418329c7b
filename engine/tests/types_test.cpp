/*
 * Tests for the engine's core value types: the text of each enumeration member, NodeRef parsing
 * and hashing, the shortest text of a float, and the JSON written and read for EpisodeContext and
 * for lists of episode ids. Most checks are table rows fed to parameterized suites, and the
 * PrintTo overloads make a failing row show its values instead of raw bytes. Writing is checked
 * against exact compact text. Reading is checked to take a whole valid value or fall back to the
 * default, never a partial one. Round trips pair to_json with from_json_or_default so a stored
 * column reads back bit for bit.
 */
#include "engine/src/types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnu {

// Printers so that a failing table row shows its values.
void PrintTo(const EpisodeContext& c, std::ostream* os) {
  *os << testing::PrintToString(c.topics) << " sentiment=" << c.sentiment << " turn=" << c.conversation_turn
      << " entities=" << testing::PrintToString(c.mentioned_entities)
      << " preceding=" << testing::PrintToString(c.preceding_episode);
}
// Prints the kind's text then the id, so a failed comparison of from_parts results reads as, for
// example, "category 7".
void PrintTo(const NodeRef& ref, std::ostream* os) { *os << ref.kind_str() << ' ' << ref.id; }

namespace {

// The id extremes: kMin64 has no positive counterpart, so it catches any negation or unsigned
// detour in parsing and printing.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// --- Enumeration texts --------------------------------------------------------------

// The stored texts of every member, in ordinal order: the database and the
// Python surface both depend on them.
TEST(EnumTextTest, EveryMemberHasItsTextAndReadsBack) {
  // The loop index is cast straight to the enum, so this checks each member's ordinal as well as
  // its text; reordering the enum breaks these rows.
  const std::vector<std::string_view> roles = {"user", "assistant", "system"};
  for (std::size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(as_str(static_cast<Role>(i)), roles[i]);
    // from_str yields an optional, so a text that fails to parse shows up as nullopt against the
    // member, with the text streamed for context.
    EXPECT_EQ(from_str<Role>(roles[i]), static_cast<Role>(i)) << roles[i];
  }
  const std::vector<std::string_view> semantic = {"fact", "relationship", "event", "concept"};
  for (std::size_t i = 0; i < semantic.size(); ++i) {
    EXPECT_EQ(as_str(static_cast<SemanticType>(i)), semantic[i]);
    EXPECT_EQ(from_str<SemanticType>(semantic[i]), static_cast<SemanticType>(i)) << semantic[i];
  }
  const std::vector<std::string_view> links = {"temporal",     "topical",   "entity",    "causal",
                                               "co_retrieval", "member_of", "supersedes"};
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(as_str(static_cast<LinkType>(i)), links[i]);
    EXPECT_EQ(from_str<LinkType>(links[i]), static_cast<LinkType>(i)) << links[i];
  }
  const std::vector<std::string_view> kinds = {"episode", "semantic", "preference", "category"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(as_str(static_cast<NodeKind>(i)), kinds[i]);
    EXPECT_EQ(from_str<NodeKind>(kinds[i]), static_cast<NodeKind>(i)) << kinds[i];
  }
}

// A text that is almost a member's text; every one must read as absent.
struct NearMissCase {
  // Picks the parser in parse_in_family; "kind", like any text not matched there, falls through to
  // NodeKind.
  const char* family;
  std::string text;
};

// Turns each family's optional enum into an optional int, so all four families share one expected
// value, std::nullopt, in a single parameterized test.
std::optional<int> parse_in_family(std::string_view family, std::string_view text) {
  // A generic lambda, since each from_str<T> returns a different optional type.
  auto ordinal = [](auto member) -> std::optional<int> {
    if (!member.has_value()) return std::nullopt;
    return static_cast<int>(*member);
  };
  if (family == std::string_view("role")) return ordinal(from_str<Role>(text));
  if (family == std::string_view("semantic")) return ordinal(from_str<SemanticType>(text));
  if (family == std::string_view("link")) return ordinal(from_str<LinkType>(text));
  // "kind" and any other family text land here.
  return ordinal(from_str<NodeKind>(text));
}

class EnumNearMissTest : public testing::TestWithParam<NearMissCase> {};

TEST_P(EnumNearMissTest, IsAbsent) {
  EXPECT_EQ(parse_in_family(GetParam().family, GetParam().text), std::nullopt);
}

// Near misses by case, by surrounding space, by prefix or plural, by the empty text and by a
// trailing NUL; the explicit length 5 keeps the NUL, so a parser that stopped at the first NUL
// would wrongly accept "user".
INSTANTIATE_TEST_SUITE_P(
    Texts, EnumNearMissTest,
    testing::Values(NearMissCase{"role", "Assistant"}, NearMissCase{"role", "USER"}, NearMissCase{"role", " user"},
                    NearMissCase{"role", "user "}, NearMissCase{"role", "use"}, NearMissCase{"role", "users"},
                    NearMissCase{"role", ""}, NearMissCase{"role", std::string("user\0", 5)},
                    NearMissCase{"semantic", "Fact"}, NearMissCase{"semantic", "facts"},
                    NearMissCase{"link", "co-retrieval"}, NearMissCase{"link", "coretrieval"},
                    NearMissCase{"link", "member-of"}, NearMissCase{"kind", "categories"},
                    NearMissCase{"kind", "Episode"}, NearMissCase{"kind", "node"}));

// Only the kind text is checked: ids as negative as -1 or kMin64 are taken as they are.
TEST(NodeRefTest, FromPartsTakesAnyIdButOnlyExactKindTexts) {
  EXPECT_EQ(NodeRef::from_parts("category", 7), (NodeRef{NodeKind::kCategory, 7}));
  EXPECT_EQ(NodeRef::from_parts("semantic", kMin64), (NodeRef{NodeKind::kSemantic, kMin64}));
  EXPECT_EQ(NodeRef::from_parts("episode", -1), (NodeRef{NodeKind::kEpisode, -1}));
  // Plural and capitalised kind texts are refused, just as from_str refuses them.
  EXPECT_EQ(NodeRef::from_parts("categories", 7), std::nullopt);
  EXPECT_EQ(NodeRef::from_parts("Preference", 7), std::nullopt);
}

// Retrieval and activation key hash maps by NodeRef: the same id under two
// kinds must be two keys, and the hash should tell the kinds apart rather
// than pile them into one bucket.
TEST(NodeRefTest, WorksAsAHashSetKey) {
  // Ids on both sides of zero and at both ends of the int64 range, so the hash is exercised on
  // sign and high bits.
  const std::vector<std::int64_t> ids = {kMin64, -1, 0, 1, 2, 1LL << 62, kMax64};
  std::unordered_set<NodeRef> set;
  for (int kind = 0; kind < 4; ++kind) {
    for (const std::int64_t id : ids) set.insert(NodeRef{static_cast<NodeKind>(kind), id});
  }
  // Re-inserting an existing key must not grow the set: 4 kinds × 7 ids gives 28 entries.
  set.insert(NodeRef{NodeKind::kSemantic, 1});  // already present
  EXPECT_EQ(set.size(), 4 * ids.size());
  EXPECT_TRUE(set.contains(NodeRef{NodeKind::kPreference, kMax64}));
  EXPECT_FALSE(set.contains(NodeRef{NodeKind::kPreference, 3}));
  EXPECT_NE((NodeRef{NodeKind::kEpisode, 1}), (NodeRef{NodeKind::kSemantic, 1}));

  // A hash that ignored the kind would give only 256 distinct values here; all 4 × 256 = 1024 must
  // differ, so small ids never collide across kinds.
  std::unordered_set<std::size_t> hashes;
  for (int kind = 0; kind < 4; ++kind) {
    for (std::int64_t id = 0; id < 256; ++id) hashes.insert(std::hash<NodeRef>{}({static_cast<NodeKind>(kind), id}));
  }
  EXPECT_EQ(hashes.size(), 4u * 256u);
}

// --- Shortest float text --------------------------------------------------------------

struct FloatTextCase {
  float value;
  std::string text;
};

// The expected text alone identifies a row, and unlike the float it shows -0.0 and the exact
// digits.
void PrintTo(const FloatTextCase& c, std::ostream* os) { *os << c.text; }

class ShortestFloatTextTest : public testing::TestWithParam<FloatTextCase> {};

TEST_P(ShortestFloatTextTest, Text) { EXPECT_EQ(shortest_float_text(GetParam().value), GetParam().text); }

// A finite sentiment goes through its text into the JSON column and must come
// back as the very same float (same bits, so -0.0 stays negative).
TEST_P(ShortestFloatTextTest, SentimentRoundTripsThroughJson) {
  const float value = GetParam().value;
  EpisodeContext context;
  context.sentiment = value;
  const Result<std::string> json = to_json(context);
  ASSERT_TRUE(json.has_value());
  // The trailing comma holds because sentiment is always followed by conversation_turn, so the
  // match pins the exact spelling rather than a prefix of it.
  EXPECT_NE(json->find("\"sentiment\":" + GetParam().text + ","), std::string::npos) << *json;
  const EpisodeContext back = from_json_or_default<EpisodeContext>(*json);
  // Bits are compared because float equality would treat -0.0 and 0.0 as the same.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(back.sentiment), std::bit_cast<std::uint32_t>(value)) << *json;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShortestFloatTextTest,
    testing::Values(
        FloatTextCase{0.0f, "0.0"}, FloatTextCase{-0.0f, "-0.0"}, FloatTextCase{1.0f, "1.0"},
        FloatTextCase{-1.0f, "-1.0"}, FloatTextCase{0.5f, "0.5"}, FloatTextCase{-1.5f, "-1.5"},
        FloatTextCase{0.1f, "0.1"}, FloatTextCase{0.3f, "0.3"}, FloatTextCase{0.95f, "0.95"},
        FloatTextCase{100.0f, "100.0"}, FloatTextCase{0.001f, "0.001"}, FloatTextCase{3.14159265f, "3.1415927"},
        FloatTextCase{123456.7f, "123456.7"}, FloatTextCase{16777216.0f, "16777216.0"},
        // The plain range ends at 1e-4 from above ...
        FloatTextCase{1e-4f, "0.0001"}, FloatTextCase{-1e-4f, "-0.0001"},
        FloatTextCase{std::nextafter(1e-4f, 0.0f), "9.999999e-5"}, FloatTextCase{1e-5f, "1e-5"},
        FloatTextCase{-3e-7f, "-3e-7"}, FloatTextCase{1.1754944e-38f, "1.1754944e-38"},
        FloatTextCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
        // ... and at 1e16 from below.
        FloatTextCase{1e15f, "1000000000000000.0"}, FloatTextCase{1234567890123456.0f, "1234568000000000.0"},
        FloatTextCase{std::nextafter(1e16f, 0.0f), "9999999000000000.0"}, FloatTextCase{1e16f, "1e16"},
        FloatTextCase{1.5e16f, "1.5e16"}, FloatTextCase{1.2345679e17f, "1.2345679e17"},
        FloatTextCase{-2.5e20f, "-2.5e20"}, FloatTextCase{std::numeric_limits<float>::max(), "3.4028235e38"}));

// --- Episode context JSON ----------------------------------------------------------

EpisodeContext context_with_topics(std::vector<std::string> topics) {
  // Builds a context that differs from the default only in its topics.
  EpisodeContext context;
  context.topics = std::move(topics);
  return context;
}

// Every field gets a non-default value, so a reader that drops or swaps any field fails the
// comparison.
EpisodeContext full_context() {
  EpisodeContext context;
  context.topics = {"a", "b"};
  context.sentiment = 0.5f;
  context.conversation_turn = 3;
  context.mentioned_entities = {"x"};
  context.preceding_episode = -5;
  return context;
}

TEST(ContextJsonWriteTest, CompactKeysInFieldOrder) {
  // The default context writes empty arrays, 0.0 for the sentiment and null for an absent
  // preceding episode.
  EXPECT_EQ(to_json(EpisodeContext{}),
            R"({"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null})");
  EXPECT_EQ(to_json(full_context()),
            R"({"topics":["a","b"],"sentiment":0.5,"conversation_turn":3,"mentioned_entities":["x"],)"
            R"("preceding_episode":-5})");
  EpisodeContext extremes;
  // The uint32 maximum 4294967295 and kMin64 must be written in full, with no exponent and no
  // overflow.
  extremes.conversation_turn = std::numeric_limits<std::uint32_t>::max();
  extremes.preceding_episode = kMin64;
  EXPECT_EQ(to_json(extremes), R"({"topics":[],"sentiment":0.0,"conversation_turn":4294967295,)"
                               R"("mentioned_entities":[],"preceding_episode":-9223372036854775808})");
}

// Quote and backslash get their short escapes, as do the control characters
// with one (\b \t \n \f \r); the other control characters, NUL included, are
// written as \u00XX; everything else, '/' and non-ASCII text included, is
// written as it is. Bytes that are not UTF-8 are not checked: they pass
// through both ways unchanged.
TEST(ContextJsonWriteTest, EscapesStringsAndReadsThemBack) {
  const std::string awkward =
      std::string("q\"b\\s/\n\t\x01\x1f\x7f", 11) + std::string("n\0l", 3) + "\xc3\xa9" + "\xff";
  const EpisodeContext context = context_with_topics({awkward});
  const Result<std::string> json = to_json(context);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->substr(0, json->find(']') + 1),
            "{\"topics\":[\"q\\\"b\\\\s/\\n\\t\\u0001\\u001F\x7fn\\u0000l\xc3\xa9\xff\"]");
  // Reading the escapes back must restore the exact bytes, NUL and non-UTF-8 bytes included.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(*json), context);
}

// A non-finite sentiment cannot be a JSON number: it is written as null, which
// reads back as the neutral sentiment with every other field kept.
TEST(ContextJsonWriteTest, NonFiniteSentimentIsWrittenAsNull) {
  // shortest_float_text still names these values, but JSON has no token for them.
  const std::vector<FloatTextCase> non_finite = {{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                                                 {std::numeric_limits<float>::infinity(), "inf"},
                                                 {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const auto& [value, text] : non_finite) {
    EXPECT_EQ(shortest_float_text(value), text);
    EpisodeContext context = full_context();
    context.sentiment = value;
    const Result<std::string> json = to_json(context);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, R"({"topics":["a","b"],"sentiment":null,"conversation_turn":3,"mentioned_entities":["x"],)"
                     R"("preceding_episode":-5})");
    // The expected value equals full_context except for the sentiment: null yields 0.0 and does
    // not reset the other fields.
    EpisodeContext neutral = full_context();
    neutral.sentiment = 0.0f;
    EXPECT_EQ(from_json_or_default<EpisodeContext>(*json), neutral);
  }
}

struct ContextReadCase {
  std::string text;
  EpisodeContext expected;
};

// Prints the raw input, escaped by gtest, since the expected context alone would not identify the
// row.
void PrintTo(const ContextReadCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ContextJsonReadTest : public testing::TestWithParam<ContextReadCase> {};

TEST_P(ContextJsonReadTest, Reads) {
  EXPECT_EQ(from_json_or_default<EpisodeContext>(GetParam().text), GetParam().expected);
}

EpisodeContext with_turn(std::uint32_t turn) {
  EpisodeContext context;
  context.conversation_turn = turn;
  return context;
}
EpisodeContext with_preceding(std::optional<EpisodeId> id) {
  EpisodeContext context;
  context.preceding_episode = id;
  return context;
}
EpisodeContext with_sentiment(float sentiment) {
  EpisodeContext context;
  context.sentiment = sentiment;
  return context;
}

// The expected result of every Invalid row: one bad member discards the whole object, including
// valid topics read before it.
const EpisodeContext kDefault{};
const EpisodeContext kTopicA = context_with_topics({"a"});

INSTANTIATE_TEST_SUITE_P(
    Valid, ContextJsonReadTest,
    testing::Values(
        ContextReadCase{"{}", kDefault}, ContextReadCase{R"({"topics":["a"]})", kTopicA},
        ContextReadCase{" \t\r\n{\"topics\":[\"a\"]} \n", kTopicA},
        ContextReadCase{R"({"topics":["a"],"sentiment":null})", kTopicA},
        ContextReadCase{R"({"extra":1,"mentioned_entities":["x"],"conversation_turn":3,"preceding_episode":-5,)"
                        R"("sentiment":0.5,"topics":["a","b"]})",
                        full_context()},
        ContextReadCase{R"({"preceding_episode":-5,"topics":["a","b"],"sentiment":5e-1,"conversation_turn":3,)"
                        R"("mentioned_entities":["x"]})",
                        full_context()},
        ContextReadCase{R"({"topics":["\u00e9\ud83d\ude00","a\u0000b"]})",
                        context_with_topics({"\xc3\xa9\xf0\x9f\x98\x80", std::string("a\0b", 3)})},
        ContextReadCase{R"({"preceding_episode":-5})", with_preceding(-5)},
        ContextReadCase{R"({"preceding_episode":null})", with_preceding(std::nullopt)},
        ContextReadCase{R"({"preceding_episode":-9223372036854775808})", with_preceding(kMin64)},
        ContextReadCase{R"({"preceding_episode":9223372036854775807})", with_preceding(kMax64)},
        ContextReadCase{R"({"conversation_turn":4294967295})", with_turn(4294967295u)},
        ContextReadCase{R"({"sentiment":1})", with_sentiment(1.0f)},
        ContextReadCase{R"({"sentiment":-0.1})", with_sentiment(-0.1f)},
        // Unknown keys are ignored whatever they hold, repeated or not.
        ContextReadCase{R"({"mood":{"topics":1},"topics":["a"],"mood":null})", kTopicA}));

// Refused inputs: a known key given twice, even when the second value is null; a string or null
// where a number is needed; a turn outside uint32 or written as 3.0; a preceding episode beyond
// int64, fractional or quoted. Also refused: a non-object top level, trailing text or a trailing
// NUL, single quotes, and a raw tab inside a string.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ContextJsonReadTest,
    testing::Values(
        ContextReadCase{R"({"topics":["a"],"topics":["b"]})", kDefault},
        ContextReadCase{R"({"topics":["a"],"preceding_episode":1,"preceding_episode":null})", kDefault},
        ContextReadCase{R"({"topics":["a"],"sentiment":"0.5"})", kDefault},
        ContextReadCase{R"({"topics":"a"})", kDefault}, ContextReadCase{R"({"topics":["a",1]})", kDefault},
        ContextReadCase{R"({"topics":null})", kDefault},
        ContextReadCase{R"({"topics":["a"],"mentioned_entities":[null]})", kDefault},
        ContextReadCase{R"({"topics":["a"],"conversation_turn":-1})", kDefault},
        ContextReadCase{R"({"topics":["a"],"conversation_turn":4294967296})", kDefault},
        ContextReadCase{R"({"topics":["a"],"conversation_turn":3.0})", kDefault},
        ContextReadCase{R"({"topics":["a"],"conversation_turn":null})", kDefault},
        ContextReadCase{R"({"topics":["a"],"preceding_episode":9223372036854775808})", kDefault},
        ContextReadCase{R"({"topics":["a"],"preceding_episode":1.5})", kDefault},
        ContextReadCase{R"({"topics":["a"],"preceding_episode":"7"})", kDefault},
        // Not a JSON object, not JSON, or more than one value.
        ContextReadCase{"", kDefault}, ContextReadCase{"null", kDefault}, ContextReadCase{"[]", kDefault},
        ContextReadCase{R"({"topics":["a"])", kDefault}, ContextReadCase{R"({"topics":["a"]}})", kDefault},
        ContextReadCase{R"({"topics":["a"]} x)", kDefault}, ContextReadCase{R"({"topics":['a']})", kDefault},
        ContextReadCase{std::string(R"({"topics":["a"]})") + std::string("\0{}", 3), kDefault},
        ContextReadCase{"{\"topics\":[\"a\tb\"]}", kDefault}));

// A damaged column can nest arbitrarily deep; reading it must not recurse
// once per level.
// Numbers read as their correctly rounded value. RapidJSON's own
// full-precision conversion gives an arbitrary double for a zero written with
// an exponent or many decimals and for numbers whose digits wrap its 64-bit
// accumulator; integers keep their integer types.
TEST(ContextJsonReadNumberTest, NumbersReadAsTheirCorrectlyRoundedValue) {
  // Each spelling of zero must read as a zero whose sign follows the leading minus, and the valid
  // topics must be kept, so none of them may be rejected or read as a stray value.
  for (const std::string_view number : {"0e39", "0.0e100", "0E+20", "0.000e-5", "-0e300", "-0.0E39",
                                        "-0.00000000000000000000000000000000000000", "0.0", "-0.0"}) {
    const std::string text = R"({"topics":["a"],"sentiment":)" + std::string(number) + "}";
    const EpisodeContext context = from_json_or_default<EpisodeContext>(text);
    EXPECT_EQ(context.topics, std::vector<std::string>{"a"}) << text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(context.sentiment),
              std::bit_cast<std::uint32_t>(number.front() == '-' ? -0.0f : 0.0f))
        << text << " read as " << context.sentiment;
  }
  // RapidJSON's own conversion wraps its 64-bit digit accumulator on these.
  for (const auto& [number, value] : {std::pair{"-0.01844674407370955161555", -0.01844674407370955161555},
                                      std::pair{"1.84467440737095516155e3", 1844.67440737095516155},
                                      std::pair{"18446744073709551615.5", 18446744073709551615.5}}) {
    // Each double literal in the pair is the correctly rounded reference; casting it to float
    // gives the sentiment that must be stored.
    const std::string text = R"({"sentiment":)" + std::string(number) + "}";
    EXPECT_EQ(from_json_or_default<EpisodeContext>(text).sentiment, static_cast<float>(value)) << text;
  }
  // Integers beyond 64 bits are real numbers, underflow is zero.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(R"({"sentiment":184467440737095516155})").sentiment,
            static_cast<float>(184467440737095516155.0));
  // -1e-400 underflows to zero and does not fail the read, so the turn of 2 is still taken.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(R"({"sentiment":-1e-400,"conversation_turn":2})"),
            [] {
              EpisodeContext context;
              context.conversation_turn = 2;
              return context;
            }());
  // Beyond the exponents RapidJSON takes, the text is not read, as before.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(R"({"topics":["a"],"sentiment":0e400})"), kDefault);
  // An ordinary small exponent in the same position still reads, so the rejection above comes from
  // the exponent's size alone.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(R"({"topics":["a"],"sentiment":1.5e-3,"conversation_turn":7})"),
            [] {
              EpisodeContext context = context_with_topics({"a"});
              context.sentiment = 1.5e-3f;
              context.conversation_turn = 7;
              return context;
            }());
  // A zero with an exponent is a real number, never an id or a turn.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(R"({"topics":["a"],"conversation_turn":0e1})"), kDefault);
  // A single real-number element refuses the whole list, giving empty rather than [1].
  EXPECT_EQ(from_json_or_default<std::vector<EpisodeId>>("[1,0e5]"), std::vector<EpisodeId>{});
  // A leading byte order mark is still skipped.
  EXPECT_EQ(from_json_or_default<std::vector<EpisodeId>>("\xEF\xBB\xBF[4]"), std::vector<EpisodeId>{4});
}

TEST(ContextJsonReadDeepTest, DeepNestingUnderAnUnknownKeyIsRead) {
  // A million levels make a text of about 2 MB; reading it with one recursion per level would
  // exhaust the stack.
  constexpr std::size_t kDepth = 1'000'000;
  const std::string text =
      R"({"topics":["a"],"junk":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  // The deep array sits under an unknown key, so its content is skipped, but it must still be
  // parsed to find where the object ends.
  EXPECT_EQ(from_json_or_default<EpisodeContext>(text), kTopicA);
  // A million unclosed brackets are not valid JSON, and the list reader yields empty.
  EXPECT_EQ(from_json_or_default<std::vector<EpisodeId>>(std::string(kDepth, '[')), std::vector<EpisodeId>{});
}

// --- Source episode list JSON --------------------------------------------------------

TEST(EpisodeIdsJsonWriteTest, CompactArray) {
  // An empty list is written as "[]" and never as null.
  EXPECT_EQ(to_json(std::vector<EpisodeId>{}), "[]");
  EXPECT_EQ(to_json(std::vector<EpisodeId>{3, 4}), "[3,4]");
  const std::vector<EpisodeId> extremes = {kMin64, -1, 0, kMax64};
  const Result<std::string> json = to_json(extremes);
  EXPECT_EQ(json, "[-9223372036854775808,-1,0,9223372036854775807]");
  ASSERT_TRUE(json.has_value());
  // The extremes read back in order and unchanged, so no id is narrowed on the way through.
  EXPECT_EQ(from_json_or_default<std::vector<EpisodeId>>(*json), extremes);
}

struct IdsReadCase {
  std::string text;
  std::vector<EpisodeId> expected;
};

void PrintTo(const IdsReadCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class EpisodeIdsJsonReadTest : public testing::TestWithParam<IdsReadCase> {};

TEST_P(EpisodeIdsJsonReadTest, Reads) {
  // A failing row shows its input text through the PrintTo above.
  EXPECT_EQ(from_json_or_default<std::vector<EpisodeId>>(GetParam().text), GetParam().expected);
}

// Order and duplicates are kept, as in [3, 1, 3]. A malformed or mistyped list yields empty rather
// than its valid prefix: "[1,2" reads as {} and not {1,2}. Ids one past either end of the int64
// range, 1.0, null, strings and nested arrays are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, EpisodeIdsJsonReadTest,
    testing::Values(IdsReadCase{"[1,2,3]", {1, 2, 3}}, IdsReadCase{" [3, 1, 3]\n", {3, 1, 3}},
                    IdsReadCase{"[]", {}}, IdsReadCase{"[-5]", {-5}}, IdsReadCase{"[1,2", {}},
                    IdsReadCase{"[1,2,3] x", {}}, IdsReadCase{"[1,2,3],", {}}, IdsReadCase{"", {}},
                    IdsReadCase{"null", {}}, IdsReadCase{"{}", {}}, IdsReadCase{"7", {}},
                    IdsReadCase{"[1.0]", {}}, IdsReadCase{"[1,\"2\"]", {}}, IdsReadCase{"[1,null]", {}},
                    IdsReadCase{"[[1]]", {}}, IdsReadCase{"[9223372036854775808]", {}},
                    IdsReadCase{"[-9223372036854775809]", {}}, IdsReadCase{std::string("[1]\0", 4), {}}));

}  // namespace
}  // namespace tarnu
