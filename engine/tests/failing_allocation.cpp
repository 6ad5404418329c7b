#include "engine/tests/failing_allocation.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TARNU_REPLACE_NEW 0
#else
#define TARNU_REPLACE_NEW 1
#endif

namespace tarnu::testing_allocation {
namespace {

thread_local std::size_t countdown = 0;
thread_local bool failed = false;

}  // namespace

bool supported() { return TARNU_REPLACE_NEW != 0; }

void fail_allocation(std::size_t n) {
  countdown = n;
  failed = false;
}

bool failed_and_disarm() {
  const bool was = failed;
  countdown = 0;
  failed = false;
  return was;
}

// The replacement itself, reached through these names only.
void* allocate(std::size_t size) {
  if (countdown != 0 && --countdown == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace tarnu::testing_allocation

#if TARNU_REPLACE_NEW
// The array forms, the nothrow forms and the sized deletes of the library
// forward to these two.
void* operator new(std::size_t size) { return tarnu::testing_allocation::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
