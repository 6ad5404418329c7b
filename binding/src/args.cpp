#include "binding/src/args.hpp"

#include <string>
#include <vector>

namespace tarnu::py {
namespace {

std::string plural(std::size_t n, const char* word) {
  std::string out = std::to_string(n) + " " + word;
  if (n != 1) out += "s";
  return out;
}

bool too_many_positional(const Signature& sig, std::size_t given) {
  const std::size_t max = sig.params.size();
  std::string message = sig.function;
  message += " takes ";
  if (sig.required < max) {
    message += "from " + std::to_string(sig.required) + " to " + std::to_string(max) + " positional arguments";
  } else {
    message += plural(max, "positional argument");
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
  raise(PyExc_TypeError, message);
  return false;
}

// "f() missing 2 required positional arguments: 'a' and 'b'"; three or more
// names read 'a', 'b', and 'c', as CPython writes them.
bool missing_required(const Signature& sig, const std::vector<const char*>& names) {
  std::string message = sig.function;
  message += " missing " + plural(names.size(), "required positional argument") + ": ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) message += ",";
      message += i + 1 == names.size() ? " and " : " ";
    }
    message += "'";
    message += names[i];
    message += "'";
  }
  raise(PyExc_TypeError, message);
  return false;
}

bool keyword_error(const Signature& sig, const char* what, PyObject* key) {
  std::string name;
  if (!convert_str(key, name)) return false;
  raise(PyExc_TypeError, std::string(sig.function) + " " + what + " '" + name + "'");
  return false;
}

}  // namespace

bool BoundArgs::bind(const Signature& signature, PyObject* args, PyObject* kwargs) {
  signature_ = &signature;
  values_.fill(nullptr);
  const std::size_t nparams = signature.params.size();

  const std::size_t npositional = args == nullptr ? 0 : static_cast<std::size_t>(PyTuple_Size(args));
  if (npositional > nparams) return too_many_positional(signature, npositional);
  for (std::size_t i = 0; i < npositional; ++i) values_[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, std::string(signature.function) + " keywords must be strings");
        return false;
      }
      std::size_t index = 0;
      while (index < nparams && PyUnicode_CompareWithASCIIString(key, signature.params[index]) != 0) ++index;
      if (index == nparams) return keyword_error(signature, "got an unexpected keyword argument", key);
      if (values_[index] != nullptr) return keyword_error(signature, "got multiple values for argument", key);
      values_[index] = value;
    }
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (values_[i] == nullptr) missing.push_back(signature.params[i]);
  }
  if (!missing.empty()) return missing_required(signature, missing);
  return true;
}

}  // namespace tarnu::py
