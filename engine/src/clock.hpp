// The engine's notion of now.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnu {

// The system clock in whole Unix seconds, or 0 when it reads earlier than the
// epoch. Every function that stamps a row reads it itself.
inline std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace tarnu
