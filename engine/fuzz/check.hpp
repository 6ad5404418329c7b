// The one way a harness reports a broken property: the condition, a note
// about the values involved, then abort(), which libFuzzer treats as a crash
// and saves the input for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnu::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& note) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, condition, note.c_str());
  std::abort();
}

// Bytes as a C++ string literal body, every byte outside printable ASCII
// escaped, so a report can be pasted into a regression test.
inline std::string escaped(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace tarnu::fuzz

#define TARNU_FUZZ_CHECK(condition, note) \
  do {                                    \
    if (!(condition)) ::tarnu::fuzz::fail(__FILE__, __LINE__, #condition, (note)); \
  } while (false)
