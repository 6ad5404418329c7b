// The Python C API as the binding uses it: the stable ABI of CPython 3.9, and
// an owned-reference handle.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding is built against the limited API (Py_LIMITED_API=0x03090000)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarnu::py {

// An owned (strong) reference, released on destruction. Null means "no object"
// and, where a function returns one, "a Python exception is set".
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (the result of a call that returns one).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);  // after the swap, in case the release runs Python code
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  explicit operator bool() const { return object_ != nullptr; }
  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for returning it to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tarnu::py
