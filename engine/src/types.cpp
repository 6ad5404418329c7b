#include "engine/src/types.hpp"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace tarnu {
namespace {

constexpr std::array<std::string_view, 3> kRoleTexts = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 4> kSemanticTypeTexts = {"fact", "relationship", "event", "concept"};
constexpr std::array<std::string_view, 7> kLinkTypeTexts = {
    "temporal", "topical", "entity", "causal", "co_retrieval", "member_of", "supersedes"};
constexpr std::array<std::string_view, 4> kNodeKindTexts = {"episode", "semantic", "preference", "category"};

// The member whose text equals `text` exactly; the ordinal of a member is its
// index in `texts`.
template <class E, std::size_t N>
std::optional<E> find_member(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::string_view member_text(const std::array<std::string_view, N>& texts, E member) {
  const auto index = static_cast<std::size_t>(member);
  return index < N ? texts[index] : std::string_view();
}

// --- JSON ----------------------------------------------------------------------

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Iterative parsing keeps a deeply nested (damaged) column from exhausting the
// call stack. Numbers arrive as their text and are converted one by one with
// full precision, which makes every number the correctly rounded double (see
// DocumentBuilder).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Builds the document from the parser's events, taking each number as its
// text. RapidJSON 1.1.0's full-precision conversion gives arbitrary doubles
// for some texts: a zero written as a real number with an exponent or more
// than 22 decimals ("0e39", "0.000...0"), and numbers whose first 20
// significant digits are 18446744073709551615 followed by a digit of 5 or
// more (its 64-bit accumulator wraps to zero when rounding). So integers that
// fit 64 bits are read as integers, and every other number is converted by
// std::from_chars, which is correctly rounded and locale-independent. The
// reader has already checked the syntax and rejected exponents too large.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  // The reader hands every number to RawNumber; these only complete the
  // handler it is compiled against.
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool String(const char* s, rapidjson::SizeType length, bool copy) { return doc_.String(s, length, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType length, bool copy) { return doc_.Key(s, length, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    const char* const end = s + length;
    if (std::string_view(s, length).find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      if (const auto [at, ec] = std::from_chars(s, end, i); ec == std::errc() && at == end) return doc_.Int64(i);
      std::uint64_t u = 0;
      if (const auto [at, ec] = std::from_chars(s, end, u); ec == std::errc() && at == end) return doc_.Uint64(u);
    }
    double d = 0.0;
    const auto [at, ec] = std::from_chars(s, end, d);
    if (ec == std::errc() && at == end) return doc_.Double(d);
    if (ec != std::errc::result_out_of_range) return false;
    // Out of the double range: too large is an error, as RapidJSON has it;
    // too small is the zero of its sign.
    if (decimal_magnitude(std::string_view(s, length)) > 0) return false;
    return doc_.Double(*s == '-' ? -0.0 : 0.0);
  }

 private:
  // The power of ten of the leading nonzero digit of a JSON number text, or
  // 0 for a zero; the exponent part saturates.
  static long long decimal_magnitude(std::string_view number) {
    const std::size_t e_at = std::min(number.find_first_of("eE"), number.size());
    long long exponent = 0;
    if (e_at < number.size()) {
      std::string_view text = number.substr(e_at + 1);
      const bool negative = !text.empty() && text.front() == '-';
      if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
      if (std::from_chars(text.data(), text.data() + text.size(), exponent).ec != std::errc()) {
        exponent = std::numeric_limits<long long>::max() / 2;
      }
      if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = number.substr(0, e_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return 0;
    const long long position = first < point ? static_cast<long long>(point - first) - 1
                                             : -static_cast<long long>(first - point);
    return position + exponent;
  }

  rapidjson::Document& doc_;
};

// Parses `text` as one complete JSON document. Absent when it is not JSON or
// holds anything but white space after the value.
std::optional<rapidjson::Document> parse_json(std::string_view text) {
  // A raw NUL can never occur in JSON text, but the parser takes it for the
  // end of input and would accept "{}\0junk"; refuse it here.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  rapidjson::Document doc;
  bool parsed = false;
  const auto generate = [&](rapidjson::Document& target) {
    DocumentBuilder builder(target);
    // As Document::Parse reads a text: a leading UTF-8 byte order mark is skipped.
    rapidjson::MemoryStream bytes(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
    rapidjson::Reader reader;
    parsed = !reader.Parse<kParseFlags>(input, builder).IsError();
    return parsed;
  };
  doc.Populate(generate);
  if (!parsed) return std::nullopt;
  return doc;
}

bool write_string(JsonWriter& writer, std::string_view text) {
  return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

bool write_strings(JsonWriter& writer, const std::vector<std::string>& texts) {
  if (!writer.StartArray()) return false;
  for (const std::string& text : texts) {
    if (!write_string(writer, text)) return false;
  }
  return writer.EndArray();
}

bool read_strings(const rapidjson::Value& value, std::vector<std::string>& out) {
  if (!value.IsArray()) return false;
  out.clear();
  out.reserve(value.Size());
  for (const rapidjson::Value& item : value.GetArray()) {
    if (!item.IsString()) return false;
    out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return true;
}

// The keys of the context object, in field order; a bit per key records which
// ones were seen so that a repeated key is caught.
enum ContextKey : unsigned {
  kTopics = 1u << 0,
  kSentiment = 1u << 1,
  kConversationTurn = 1u << 2,
  kMentionedEntities = 1u << 3,
  kPrecedingEpisode = 1u << 4,
};

std::optional<ContextKey> context_key(std::string_view name) {
  if (name == "topics") return kTopics;
  if (name == "sentiment") return kSentiment;
  if (name == "conversation_turn") return kConversationTurn;
  if (name == "mentioned_entities") return kMentionedEntities;
  if (name == "preceding_episode") return kPrecedingEpisode;
  return std::nullopt;
}

// Reads one known key's value into `context`; false when its type is wrong.
bool read_context_field(ContextKey key, const rapidjson::Value& value, EpisodeContext& context) {
  switch (key) {
    case kTopics:
      return read_strings(value, context.topics);
    case kSentiment:
      // The writer stores a non-finite sentiment as null. Reading that null
      // as the neutral sentiment keeps the rest of the context, which would
      // otherwise be lost along with it.
      if (value.IsNull()) {
        context.sentiment = 0.0f;
        return true;
      }
      if (!value.IsNumber()) return false;
      // Narrowing the correctly rounded double gives back the float that the
      // writer's shortest text stood for.
      context.sentiment = static_cast<float>(value.GetDouble());
      return true;
    case kConversationTurn:
      if (!value.IsUint()) return false;  // integral, 0 to 2^32 - 1
      context.conversation_turn = value.GetUint();
      return true;
    case kMentionedEntities:
      return read_strings(value, context.mentioned_entities);
    case kPrecedingEpisode:
      if (value.IsNull()) {
        context.preceding_episode.reset();
        return true;
      }
      if (!value.IsInt64()) return false;
      context.preceding_episode = value.GetInt64();
      return true;
  }
  return false;
}

std::optional<EpisodeContext> read_context(std::string_view text) {
  std::optional<rapidjson::Document> doc = parse_json(text);
  if (!doc.has_value() || !doc->IsObject()) return std::nullopt;
  EpisodeContext context;
  unsigned seen = 0;
  for (const auto& member : doc->GetObject()) {
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    const std::optional<ContextKey> key = context_key(name);
    if (!key.has_value()) continue;  // unknown keys are ignored, value unchecked
    if ((seen & *key) != 0) return std::nullopt;
    seen |= *key;
    if (!read_context_field(*key, member.value, context)) return std::nullopt;
  }
  return context;
}

std::optional<std::vector<EpisodeId>> read_episode_ids(std::string_view text) {
  std::optional<rapidjson::Document> doc = parse_json(text);
  if (!doc.has_value() || !doc->IsArray()) return std::nullopt;
  std::vector<EpisodeId> ids;
  ids.reserve(doc->Size());
  for (const rapidjson::Value& item : doc->GetArray()) {
    if (!item.IsInt64()) return std::nullopt;
    ids.push_back(item.GetInt64());
  }
  return ids;
}

Result<std::string> finish(bool written, const rapidjson::StringBuffer& buffer) {
  if (!written) return std::unexpected(TarnuError::serialization("JSON writer rejected a value"));
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// --- Enumerations ----------------------------------------------------------------

std::string_view as_str(Role role) { return member_text(kRoleTexts, role); }
std::string_view as_str(SemanticType type) { return member_text(kSemanticTypeTexts, type); }
std::string_view as_str(LinkType type) { return member_text(kLinkTypeTexts, type); }
std::string_view as_str(NodeKind kind) { return member_text(kNodeKindTexts, kind); }

template <>
std::optional<Role> from_str<Role>(std::string_view text) {
  return find_member<Role>(kRoleTexts, text);
}
template <>
std::optional<SemanticType> from_str<SemanticType>(std::string_view text) {
  return find_member<SemanticType>(kSemanticTypeTexts, text);
}
template <>
std::optional<LinkType> from_str<LinkType>(std::string_view text) {
  return find_member<LinkType>(kLinkTypeTexts, text);
}
template <>
std::optional<NodeKind> from_str<NodeKind>(std::string_view text) {
  return find_member<NodeKind>(kNodeKindTexts, text);
}

std::optional<NodeRef> NodeRef::from_parts(std::string_view kind_text, std::int64_t id) {
  const std::optional<NodeKind> kind = from_str<NodeKind>(kind_text);
  if (!kind.has_value()) return std::nullopt;
  return NodeRef{*kind, id};
}

// --- JSON columns ------------------------------------------------------------------

Result<std::string> to_json(const EpisodeContext& context) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  bool written = writer.StartObject() && writer.Key("topics") && write_strings(writer, context.topics) &&
                 writer.Key("sentiment");
  if (written) {
    if (std::isfinite(context.sentiment)) {
      const std::string number = shortest_float_text(context.sentiment);
      written = writer.RawValue(number.data(), number.size(), rapidjson::kNumberType);
    } else {
      written = writer.Null();
    }
  }
  written = written && writer.Key("conversation_turn") && writer.Uint(context.conversation_turn) &&
            writer.Key("mentioned_entities") && write_strings(writer, context.mentioned_entities) &&
            writer.Key("preceding_episode") &&
            (context.preceding_episode.has_value() ? writer.Int64(*context.preceding_episode) : writer.Null()) &&
            writer.EndObject();
  return finish(written, buffer);
}

Result<std::string> to_json(std::span<const EpisodeId> episodes) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  bool written = writer.StartArray();
  for (const EpisodeId id : episodes) written = written && writer.Int64(id);
  written = written && writer.EndArray();
  return finish(written, buffer);
}

template <>
EpisodeContext from_json_or_default<EpisodeContext>(std::string_view text) {
  return read_context(text).value_or(EpisodeContext{});
}

template <>
std::vector<EpisodeId> from_json_or_default<std::vector<EpisodeId>>(std::string_view text) {
  return read_episode_ids(text).value_or(std::vector<EpisodeId>{});
}

// --- Shortest float text -------------------------------------------------------------

std::string shortest_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0.0f) return sign + "0.0";

  // The scientific form of to_chars carries the shortest round-trip digits,
  // "d[.ddd]e±XX"; take the digits and the decimal exponent apart and lay
  // them out again.
  char buffer[32];
  const std::to_chars_result converted =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, converted.ptr);
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = d.ddd * 10^exponent with a nonzero leading digit, so comparing
  // the exponent is comparing the magnitude with 1e-4 and 1e16.
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.front();
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto whole_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole_digits) {
    return sign + digits + std::string(whole_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, whole_digits) + "." + digits.substr(whole_digits);
}

}  // namespace tarnu
