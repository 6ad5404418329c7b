#include "binding/src/method.hpp"

namespace tarnu::py {
namespace {

const char* default_text(Default value) {
  switch (value) {
    case Default::kNone: return "None";
    case Default::kFalse: return "False";
    case Default::kTrue: return "True";
    case Default::kOne: return "1";
  }
  return "None";
}

}  // namespace

PyObject* default_object(Default value) {
  switch (value) {
    case Default::kNone: return Py_None;
    case Default::kFalse: return Py_False;
    case Default::kTrue: return Py_True;
    case Default::kOne: {
      // Kept for the life of the process, like the singletons above.
      static PyObject* const one = PyLong_FromLong(1);
      return one;
    }
  }
  return Py_None;
}

std::string signed_doc(std::string_view name, bool instance, std::span<const char* const> names,
                       std::span<const std::optional<Default>> defaults, std::string_view doc) {
  std::string out(name);
  out += '(';
  if (instance) out += names.empty() ? "$self" : "$self, ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
    if (defaults[i].has_value()) {
      out += '=';
      out += default_text(*defaults[i]);
    }
  }
  out += ")\n--\n\n";
  out += doc;
  return out;
}

}  // namespace tarnu::py
