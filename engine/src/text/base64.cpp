/*
 * Converts bytes to padded standard base64 and back. Encoding packs each three bytes into a 24-bit
 * group and emits four 6-bit indices into kAlphabet. Decoding reverses this through kValues, a
 * byte-to-value table built at compile time, and returns nullopt on any malformed input.
 */
#include "engine/src/text/base64.hpp"

#include <array>
#include <cstdint>

namespace tarnu {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet character, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  // Every byte starts invalid; only the 64 alphabet characters get their index, so 'A' maps to 0
  // and '/' to 63.
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

}  // namespace

std::string encode_base64(BlobView bytes) {
  std::string text;
  // Four characters per started group of three bytes: 4 bytes reserve (6 / 3) * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A single leftover byte 0xFF gives group 0xFF0000, indices 63 and 48, and so "/w==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<Blob> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Blob bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding: only in the last group, one or two characters at its end.
    std::size_t padding = 0;
    // An '=' in any earlier group, or at j < 4 - padding, maps to -1 and is rejected.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int32_t value = 0;
      if (j < 4 - padding) {
        value = kValues[static_cast<unsigned char>(text[i + j])];
        if (value < 0) return std::nullopt;
      }
      // Padded positions shift in zero bits, so the data bits stay at the top of the 24.
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    // The bits the padding leaves over must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
  }
  return bytes;
}

}  // namespace tarnu
