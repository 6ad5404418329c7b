// What every entry point of the module shares: the internal-failure
// exception, C++ exceptions stopped at the boundary, the use state of an
// object, the owner-thread check and the conversion of engine errors.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "engine/src/error.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// The exception for thread misuse and failed internal invariants. It derives
// from BaseException, so `except Exception` does not swallow it.
PyObject* internal_failure_type();

// Sets the internal-failure exception with `message`.
void raise_internal_failure(const std::string& message);

// Converts a TarnuError into a RuntimeError carrying its display text.
void map_err(const TarnuError& error);

// Runs `body` (returning PyObject*, or int for slots that return a status) and
// converts any C++ exception into a Python exception, so that nothing unwinds
// through the interpreter.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  constexpr R kFailure = [] {
    if constexpr (std::is_pointer_v<R>) return R{nullptr};
    else return R{-1};
  }();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown C++ exception");
  }
  return kFailure;
}

// How many calls use an object: a count of shared uses, or kExclusive while
// one call uses it exclusively. Calls overlap only by re-entry (the
// interpreter lock is held throughout), so plain integers suffice.
class UseState {
 public:
  enum class Mode { kShared, kExclusive };
  static constexpr std::int64_t kExclusive = -1;

  // Takes a use; on conflict raises RuntimeError ("Already mutably borrowed"
  // for a shared use, "Already borrowed" for an exclusive one) and gives false.
  bool acquire(Mode mode);
  void release(Mode mode);

 private:
  std::int64_t uses_ = 0;
};

// A use held for a scope.
class UseGuard {
 public:
  UseGuard(UseState& state, UseState::Mode mode) : state_(state), mode_(mode), held_(state.acquire(mode)) {}
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
  ~UseGuard() {
    if (held_) state_.release(mode_);
  }
  explicit operator bool() const { return held_; }

 private:
  UseState& state_;
  UseState::Mode mode_;
  bool held_;
};

// The calling thread's identity.
inline unsigned long current_thread() { return PyThread_get_thread_ident(); }

}  // namespace tarnu::py
