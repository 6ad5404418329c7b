#include "binding/src/frame.hpp"

#include "binding/src/convert.hpp"

namespace tarnu::py {

PyObject* internal_failure_type() {
  // Created once per process, like the module's classes; kept for its life.
  static PyObject* type = [] {
    PyObject* created = PyErr_NewExceptionWithDoc(
        "tarnu.InternalFailure",
        "Raised when a memory is used from a thread other than its owner, or when an internal\n"
        "invariant fails. Derives from BaseException: it signals misuse, not an ordinary error.",
        PyExc_BaseException, nullptr);
    return created;
  }();
  return type;
}

void raise_internal_failure(const std::string& message) {
  PyObject* type = internal_failure_type();
  raise(type != nullptr ? type : PyExc_SystemError, message);
}

void map_err(const TarnuError& error) { raise(PyExc_RuntimeError, error.message()); }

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

}  // namespace tarnu::py
