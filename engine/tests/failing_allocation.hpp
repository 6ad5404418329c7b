// Makes one chosen allocation of the calling thread throw std::bad_alloc, to
// test what code does when memory runs out at each point in turn. It works
// by replacing the global operator new of the test program, which is left to
// the sanitizers' runtime in sanitized builds: there, supported() is false
// and tests that need it skip.
#pragma once

#include <cstddef>

namespace tarnu::testing_allocation {

// Whether failures can be armed in this build.
bool supported();

// The `n`-th allocation through operator new on this thread from now on
// (1: the next one) throws std::bad_alloc; 0 disarms.
void fail_allocation(std::size_t n);

// Whether the failure armed last has happened; disarms it.
bool failed_and_disarm();

}  // namespace tarnu::testing_allocation
