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

// As CPython words it: "f() takes from 1 to 2 positional arguments but 3
// were given", and for a function with keyword-only parameters, some of which
// were given, "... but 3 positional arguments (and 1 keyword-only argument)
// were given".
bool too_many_positional(const Signature& sig, std::size_t given, std::size_t keyword_only_given) {
  const std::size_t max = sig.positional;
  std::string message = sig.function;
  message += " takes ";
  if (sig.required < max) {
    message += "from " + std::to_string(sig.required) + " to " + std::to_string(max) + " positional arguments";
  } else {
    message += plural(max, "positional argument");
  }
  message += " but " + std::to_string(given);
  if (keyword_only_given > 0) {
    message += std::string(given == 1 ? " positional argument" : " positional arguments") + " (and " +
               plural(keyword_only_given, "keyword-only argument") + ") were given";
  } else {
    message += given == 1 ? " was given" : " were given";
  }
  raise(PyExc_TypeError, message);
  return false;
}

// How many of the keywords name a keyword-only parameter, for the message
// about too many positional arguments.
std::size_t count_keyword_only(const Signature& sig, PyObject* kwargs) {
  std::size_t count = 0;
  for (std::size_t i = sig.positional; kwargs != nullptr && i < sig.params.size(); ++i) {
    if (PyDict_GetItemString(kwargs, sig.params[i]) != nullptr) ++count;
  }
  return count;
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
  if (npositional > signature.positional) {
    return too_many_positional(signature, npositional, count_keyword_only(signature, kwargs));
  }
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
