#include "binding/src/frame.hpp"

#include "binding/src/convert.hpp"
#include "engine/src/memory.hpp"

namespace tarnu::py {

PyObject* internal_failure_type() {
  // Created once per process, like the module's classes; kept for its life.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "tarnu.InternalFailure",
      "Raised when a memory is used from a thread other than its owner, or when an internal\n"
      "invariant fails. Derives from BaseException: it signals misuse, not an ordinary error.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_failure(const std::string& message) {
  PyObject* type = internal_failure_type();
  raise(type != nullptr ? type : PyExc_SystemError, message);
}

PyObject* wrong_key_error_type() {
  // Created once per process, at module init (which adds it to the module);
  // kept for its life.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "tarnu.WrongKeyError",
      "Raised when a key does not open an encrypted memory, or a key is given for a file that\n"
      "is not encrypted. A subclass of RuntimeError.",
      PyExc_RuntimeError, nullptr);
  return type;
}

void map_err(const TarnuError& error) {
  // The engine reports a wrong key as this one invalid-input error; its text
  // is the engine's constant, so the comparison is exact, not a guess.
  const bool wrong_key =
      error.kind() == TarnuError::Kind::kInvalidInput && error.detail() == kWrongKeyMessage;
  PyObject* type = wrong_key ? wrong_key_error_type() : PyExc_RuntimeError;
  raise(type != nullptr ? type : PyExc_RuntimeError, error.message());
}

bool UseState::acquire(Mode mode) {
  if (mode == Mode::kShared) {
    if (uses_ == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++uses_;
    return true;
  }
  if (uses_ != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  uses_ = kExclusive;
  return true;
}

void UseState::release(Mode mode) { uses_ = mode == Mode::kShared ? uses_ - 1 : 0; }

TARNU_CATCHES_FORCED_UNWIND void ThreadLock::acquire() {
  const unsigned long self = current_thread();
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (depth_ == 0 || holder_ == self) {
      holder_ = self;
      ++depth_;
      return;
    }
  }
  try {
    without_interpreter([&] {
      std::unique_lock<std::mutex> guard(mutex_);
      freed_.wait(guard, [&] { return depth_ == 0; });
      holder_ = self;
      depth_ = 1;
    });
  }
#if !defined(_LIBCPP_VERSION)
  catch (abi::__forced_unwind&) {
    // The interpreter ended this thread as it took its lock back (it is
    // exiting): the lock it had taken goes back to the other threads.
    release();
    throw;
  }
#else
  catch (...) {
    if (in_forced_unwind()) release();  // as above
    throw;
  }
#endif
}

void ThreadLock::release() {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (--depth_ == 0) freed_.notify_one();
}

}  // namespace tarnu::py
