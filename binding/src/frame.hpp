// What every entry point of the module shares: the internal-failure
// exception, C++ exceptions stopped at the boundary, the interpreter lock
// given up around engine work and taken back to call into Python, the use
// state of an object, the owner-thread check, the lock of an object that any
// thread may use and the conversion of engine errors.
#pragma once

#include <cxxabi.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/src/error.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// The exception for thread misuse and failed internal invariants. It derives
// from BaseException, so `except Exception` does not swallow it.
PyObject* internal_failure_type();

// Sets the internal-failure exception with `message`.
void raise_internal_failure(const std::string& message);

// tarnu.WrongKeyError: a key that does not open the file. A subclass of
// RuntimeError, so code that catches RuntimeError still catches it.
PyObject* wrong_key_error_type();

// Converts a TarnuError into a RuntimeError carrying its display text, or a
// WrongKeyError (with the same text) for the engine's wrong-key error.
void map_err(const TarnuError& error);

// The frames that let the forced unwind through catch it by reference, as
// the C++ runtime requires; it is no C++ object, so the reference the handler
// binds is null, which the sanitized build's null check would report. GCC
// lets only the whole undefined-behaviour sanitizer be turned off for a
// function, not that one check; these two frames do nothing else it checks.
#define TARNU_CATCHES_FORCED_UNWIND [[gnu::no_sanitize_undefined]]

// libstdc++ names glibc's forced unwind abi::__forced_unwind. libc++ (the
// manylinux wheels, built with zig) has no such type: there the unwind reaches
// only catch (...), as a foreign exception, one the C++ runtime gives no type.
// in_forced_unwind() says so inside such a handler; with libstdc++ the typed
// handler before it has already let the unwind through.
#if defined(_LIBCPP_VERSION)
inline bool in_forced_unwind() noexcept { return abi::__cxa_current_exception_type() == nullptr; }
#else
inline bool in_forced_unwind() noexcept { return false; }
#endif

// Runs `body` (returning PyObject*, or int for slots that return a status) and
// converts any C++ exception into a Python exception, so that nothing unwinds
// through the interpreter. The one exception let through is the unwind that
// ends a thread the interpreter no longer lets take its lock back (see
// without_interpreter): the interpreter's own frames unwind the same way.
template <class Body>
TARNU_CATCHES_FORCED_UNWIND auto guarded(Body&& body) -> decltype(body()) {
  using R = decltype(body());
  constexpr R kFailure = [] {
    if constexpr (std::is_pointer_v<R>) return R{nullptr};
    else return R{-1};
  }();
  try {
    return body();
  }
#if !defined(_LIBCPP_VERSION)
  catch (abi::__forced_unwind&) {
    throw;
  }
#endif
  catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    if (in_forced_unwind()) throw;
    raise_internal_failure("unknown C++ exception");
  }
  return kFailure;
}

// --- The interpreter lock ----------------------------------------------------------
// A method gives the lock up around its engine work, so that other threads
// run Python meanwhile, also while this one waits for SQLite's write lock. The
// engine work calls back into Python only through the providers, which take
// the lock again for each call (InterpreterLock) and give it back after.
//
// When the interpreter is exiting, a daemon thread that asks for the lock
// back is ended there (pthread_exit, which unwinds its stack as a forced
// unwind). That unwind is let through untouched: nothing on its way may hold
// it up or touch Python, since the lock was not taken back.

// Runs `work` with the interpreter lock given up and returns what it returns,
// with the lock held again. `work` must not touch a Python object or call the
// Python API (except through InterpreterLock), so the arguments are converted
// before and the result after. An exception from `work` passes through once
// the lock is back.
template <class Work>
TARNU_CATCHES_FORCED_UNWIND auto without_interpreter(Work&& work) -> std::invoke_result_t<Work> {
  using R = std::invoke_result_t<Work>;
  if constexpr (std::is_void_v<R>) {
    without_interpreter([&] {
      std::invoke(std::forward<Work>(work));
      return true;
    });
  } else {
    PyThreadState* const saved = PyEval_SaveThread();
    std::optional<R> result;
    try {
      result.emplace(std::invoke(std::forward<Work>(work)));
    }
#if !defined(_LIBCPP_VERSION)
    catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended, without the lock
    }
#endif
    catch (...) {
      if (in_forced_unwind()) throw;  // as above
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    return std::move(*result);
  }
}

// Holds the interpreter lock for a scope, from any thread the interpreter
// knows: engine work run without_interpreter takes it back here, a caller
// that holds it already only nests.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// How many calls use an object: a count of shared uses, or kExclusive while
// one call uses it exclusively. Only the object's owner thread takes and
// gives back uses (or, for an object any thread may use, the thread holding
// its ThreadLock), and only while it holds the interpreter lock; calls
// overlap only by re-entry (a provider calling back into the object it
// runs for), so plain integers suffice.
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

// --- Objects any thread may use ----------------------------------------------------
// Their calls are serialised by a lock of their own, held for the whole call.
// The thread holding it takes it again at once (a provider calling back into
// the object it runs for, where the use state decides); any other thread
// waits for it with the interpreter lock given up, so that a waiting thread
// never holds up the Python of the others, the holder's providers included.
class ThreadLock {
 public:
  // Takes the lock, called with the interpreter lock held; returns with it
  // held again.
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned long holder_ = 0;  // meaningful while depth_ > 0
  std::size_t depth_ = 0;     // how many times the holder took it
};

// The lock of an object held for a scope, or nothing for a null lock (an
// object that only its owner thread uses).
class ThreadLockHold {
 public:
  explicit ThreadLockHold(ThreadLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->acquire();
  }
  ThreadLockHold(const ThreadLockHold&) = delete;
  ThreadLockHold& operator=(const ThreadLockHold&) = delete;
  ~ThreadLockHold() {
    if (lock_ != nullptr) lock_->release();
  }

 private:
  ThreadLock* lock_;
};

}  // namespace tarnu::py
