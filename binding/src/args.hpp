// Binding of call arguments to the parameters of a signature, with the error
// messages that CPython gives for a function written in Python.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "binding/src/convert.hpp"
#include "binding/src/py.hpp"

namespace tarnu::py {

// The most parameters any function of the module takes (PyQuery's
// constructor): the size of the binder's fixed argument array. Every
// signature is checked against it when it is compiled.
inline constexpr std::size_t kMaxParams = 15;

// The parameters of a function: the first `positional` of them
// positional-or-keyword, the rest keyword-only (after a `*` in the text
// signature); the first `required` of them required, the rest optional.
// `function` names the function in messages, e.g. "Tarnu.rekey()" or
// "PyQuery.__new__()". The names must outlive the signature.
struct Signature {
  template <std::size_t N>
  constexpr Signature(const char* function_name, const std::array<const char*, N>& names, std::size_t required_count,
                      std::size_t positional_count = N)
      : function(function_name), params(names), required(required_count), positional(positional_count) {
    static_assert(N <= kMaxParams, "more parameters than BoundArgs holds: raise kMaxParams");
  }

  const char* function;
  std::span<const char* const> params;
  std::size_t required;    // at most positional: a keyword-only parameter is optional
  std::size_t positional;  // at most params.size()
};

// The arguments of one call, bound to their parameters. Borrowed references,
// valid for the duration of the call; null where an optional parameter was
// omitted.
class BoundArgs {
 public:
  // Binds positional arguments first, then keywords. More positional
  // arguments than the signature has positional parameters, an unexpected
  // keyword, a keyword that repeats a positional argument or a missing
  // required argument raise TypeError and give false.
  bool bind(const Signature& signature, PyObject* args, PyObject* kwargs);

  // The argument for parameter `index`, or null when it was omitted.
  PyObject* get(std::size_t index) const { return values_[index]; }

  // Converts the argument for parameter `index` with `convert`; TypeErrors
  // name the parameter. An omitted parameter is converted from `fallback`
  // (borrowed) instead or, without one, leaves `out` as it was: a converter
  // never sees a null argument.
  template <class Convert, class T>
  bool convert(std::size_t index, Convert&& convert, T& out, PyObject* fallback = nullptr) const {
    PyObject* value = values_[index] != nullptr ? values_[index] : fallback;
    if (value == nullptr) return true;
    return convert_argument(signature_->params[index], value, convert, out);
  }

 private:
  const Signature* signature_ = nullptr;
  std::array<PyObject*, kMaxParams> values_{};
};

}  // namespace tarnu::py
