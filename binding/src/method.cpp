/*
 * Makes a parameter's default into the object an omitted argument stands for and into its
 * signature text, and builds the docstring that opens with a text signature from the names,
 * defaults and positional count.
 */
#include "binding/src/method.hpp"

namespace tarnu::py {

Ref Default::object() const {
  switch (value_) {
    case Value::kNone: return Ref::borrow(Py_None);
    case Value::kFalse: return Ref::borrow(Py_False);
    case Value::kTrue: return Ref::borrow(Py_True);
    case Value::kInteger: return Ref::steal(PyLong_FromUnsignedLong(integer_));
  }
  // Reached only if value_ holds none of the four enumerators; it falls back to None.
  return Ref::borrow(Py_None);
}

std::string Default::text() const {
  switch (value_) {
    case Value::kNone: return "None";
    case Value::kFalse: return "False";
    case Value::kTrue: return "True";
    case Value::kInteger: return std::to_string(integer_);
  }
  return "None";
}

std::string signed_doc(std::string_view name, bool instance, std::span<const char* const> names,
                       std::span<const std::optional<Default>> defaults, std::size_t positional,
                       std::string_view doc) {
  std::string out(name);
  out += '(';
  if (instance) out += names.empty() ? "$self" : "$self, ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    // With names a, b and positional 1, this gives "a, *, b"; when positional equals names.size()
    // no "*" appears.
    if (i == positional) out += "*, ";
    out += names[i];
    if (defaults[i].has_value()) {
      out += '=';
      out += defaults[i]->text();
    }
  }
  out += ")\n--\n\n";
  out += doc;
  return out;
}

}  // namespace tarnu::py
