// The readers of the two JSON columns (an episode's context, a knowledge
// node's source episodes) and the float text the context writer uses, over
// arbitrary bytes.
//
// Properties: reading never crashes and gives a value (the default when the
// text is not the type's JSON); whatever was read writes out and reads back as
// the same value, bit for bit, except that a sentiment that is not finite is
// written as null and reads back as 0 (a number beyond the float range, which
// the writer never gives, reads as an infinite sentiment); and the first four bytes, taken as a
// float, print as a text that reads back as that float.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fuzz/check.hpp"
#include "engine/src/types.hpp"

namespace tarnu {
namespace {

using fuzz::escaped;

// Equal as stored values: the sentiment compared by its bits, so that 0.0 and
// -0.0 differ.
bool same(const EpisodeContext& a, const EpisodeContext& b) {
  return a.topics == b.topics && std::bit_cast<std::uint32_t>(a.sentiment) == std::bit_cast<std::uint32_t>(b.sentiment) &&
         a.conversation_turn == b.conversation_turn && a.mentioned_entities == b.mentioned_entities &&
         a.preceding_episode == b.preceding_episode;
}

void check_context(std::string_view text) {
  const EpisodeContext read = from_json_or_default<EpisodeContext>(text);
  const Result<std::string> written = to_json(read);
  TARNU_FUZZ_CHECK(written.has_value(), "context from \"" + escaped(text) + "\" does not write");
  const EpisodeContext reread = from_json_or_default<EpisodeContext>(*written);
  EpisodeContext expected = read;
  if (!std::isfinite(expected.sentiment)) expected.sentiment = 0.0f;
  TARNU_FUZZ_CHECK(same(reread, expected),
                   "context from \"" + escaped(text) + "\" wrote \"" + escaped(*written) + "\", which reads differently");
  // What the writer gives is its fixed form: reading and writing it again
  // changes nothing (a non-finite sentiment has become 0 by now).
  const Result<std::string> rewritten = to_json(reread);
  TARNU_FUZZ_CHECK(rewritten.has_value(), "context \"" + escaped(*written) + "\" does not write again");
  if (std::isfinite(read.sentiment)) {
    TARNU_FUZZ_CHECK(*rewritten == *written, "context \"" + escaped(*written) + "\" is not written the same way twice");
  }
  const Result<std::string> third = to_json(from_json_or_default<EpisodeContext>(*rewritten));
  TARNU_FUZZ_CHECK(third.has_value() && *third == *rewritten,
                   "context \"" + escaped(*rewritten) + "\" is not written the same way twice");
}

void check_episode_ids(std::string_view text) {
  const std::vector<EpisodeId> read = from_json_or_default<std::vector<EpisodeId>>(text);
  const Result<std::string> written = to_json(read);
  TARNU_FUZZ_CHECK(written.has_value(), "ids from \"" + escaped(text) + "\" do not write");
  TARNU_FUZZ_CHECK(from_json_or_default<std::vector<EpisodeId>>(*written) == read,
                   "ids from \"" + escaped(text) + "\" wrote \"" + escaped(*written) + "\", which reads differently");
}

void check_float_text(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(float)) return;
  float value;
  std::memcpy(&value, data, sizeof value);
  const std::string text = shortest_float_text(value);
  if (std::isnan(value)) {
    TARNU_FUZZ_CHECK(text == "NaN", "NaN printed as " + text);
    return;
  }
  // strtof reads "inf" and "-inf" too.
  const float back = std::strtof(text.c_str(), nullptr);
  TARNU_FUZZ_CHECK(std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(value),
                   "float bits " + std::to_string(std::bit_cast<std::uint32_t>(value)) + " printed as " + text);
  if (std::isfinite(value)) {
    TARNU_FUZZ_CHECK(text.find('.') != std::string::npos || text.find('e') != std::string::npos,
                     "float printed without a point or exponent: " + text);
    TARNU_FUZZ_CHECK(text.find('+') == std::string::npos, "float printed with a plus sign: " + text);
  }
}

}  // namespace
}  // namespace tarnu

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnu::check_context(text);
  tarnu::check_episode_ids(text);
  tarnu::check_float_text(data, size);
  return 0;
}
