// What every benchmark here needs: ending the run on a failure (a benchmark
// has no one to report an error to) and timing a piece of work.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/src/error.hpp"

namespace tarnu::bench {

// Prints `what` and ends the run with exit status 2.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

// Ends the run when `status` is an error, naming `what` failed.
inline void check(const Status& status, const char* what) {
  if (!status.has_value()) fail(std::string(what) + ": " + status.error().message());
}

// The wall-clock time `fn` takes, in milliseconds.
template <class Fn>
double time_ms(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace tarnu::bench
