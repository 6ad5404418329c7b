// Binding of call arguments to the parameters of a signature, with the error
// messages that CPython gives for a function written in Python.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "binding/src/convert.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// The parameters of a function: positional-or-keyword, the first `required`
// of them required, the rest optional. `function` names the function in
// messages, e.g. "Tarnu.rekey()" or "PyQuery.__new__()".
struct Signature {
  const char* function;
  std::span<const char* const> params;
  std::size_t required;
};

// The most parameters any function of the module takes.
inline constexpr std::size_t kMaxParams = 6;

// The arguments of one call, bound to their parameters. Borrowed references,
// valid for the duration of the call; null where an optional parameter was
// omitted.
class BoundArgs {
 public:
  // Binds positional arguments first, then keywords. Too many positional
  // arguments, an unexpected keyword, a keyword that repeats a positional
  // argument or a missing required argument raise TypeError and give false.
  bool bind(const Signature& signature, PyObject* args, PyObject* kwargs);

  // The argument for parameter `index`, or null when it was omitted.
  PyObject* get(std::size_t index) const { return values_[index]; }
  // The argument, or `fallback` (borrowed) when omitted.
  PyObject* get_or(std::size_t index, PyObject* fallback) const {
    return values_[index] != nullptr ? values_[index] : fallback;
  }

  // Converts parameter `index` (which must have been given or defaulted by
  // the caller) with `convert`; TypeErrors name the parameter.
  template <class Convert, class T>
  bool convert(std::size_t index, Convert&& convert, T& out) const {
    return convert_argument(signature_->params[index], values_[index], convert, out);
  }
  // As convert, with None standing in for an omitted parameter.
  template <class Convert, class T>
  bool convert_or_none(std::size_t index, Convert&& convert, T& out) const {
    return convert_argument(signature_->params[index], get_or(index, Py_None), convert, out);
  }

 private:
  const Signature* signature_ = nullptr;
  std::array<PyObject*, kMaxParams> values_{};
};

}  // namespace tarnu::py
