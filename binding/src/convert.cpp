/*
 * Converts Python values to C++ values and back, and raises TypeError messages in the
 * interpreter's wording. Each convert_ function fills `out` only on success and returns false with
 * an exception set. prefix_error rewrites a pending exception's message, for example to name the
 * argument that failed.
 */
#include "binding/src/convert.hpp"

#include <algorithm>
#include <climits>
#include <limits>

namespace tarnu::py {
namespace {

// str(object) as UTF-8, or a placeholder when that fails (the failure is
// cleared: this is only used while building another error).
std::string str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  std::string out;
  if (text && convert_str(text.get(), out)) return out;
  PyErr_Clear();
  return "<unprintable>";
}

// The integer behind `value`, through __index__ (so a float is refused with
// the interpreter's own message).
Ref as_index(PyObject* value) { return Ref::steal(PyNumber_Index(value)); }

}  // namespace

// If building the message object fails, that failure's exception is left set instead, so an
// exception is pending either way.
void raise(PyObject* type, std::string_view message) {
  Ref text = to_python(message);
  if (text) PyErr_SetObject(type, text.get());
}

std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  std::string out;
  if (name && PyUnicode_Check(name.get()) && convert_str(name.get(), out)) return out;
  PyErr_Clear();
  return "?";
}

// For an int and "PyString" this gives "'int' object cannot be converted to 'PyString'".
std::string conversion_message(PyObject* object, std::string_view expected) {
  std::string message = "'";
  message.append(type_qualname(object)).append("' object cannot be converted to '");
  message.append(expected).append("'");
  return message;
}

bool raise_conversion_error(PyObject* object, std::string_view expected) {
  raise(PyExc_TypeError, conversion_message(object, expected));
  return false;
}

void prefix_error(std::initializer_list<PyObject*> types, std::string_view prefix) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The type is matched by identity, so a subclass of a listed exception passes through unchanged,
  // and so does the empty state with no exception.
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalizing makes `value` an exception instance, so its str() is the message the user would
  // have seen. The exception is raised again with only that text behind the prefix, and the old
  // traceback is dropped.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref owned_value = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  std::string message(prefix);
  message.append(owned_value ? str_of(owned_value.get()) : std::string());
  raise(owned_type.get(), message);
}

void prefix_type_error(const char* name) {
  // A TypeError "'int' object cannot be converted to 'PyString'" becomes "argument 'name': 'int'
  // object cannot be converted to 'PyString'".
  prefix_error({PyExc_TypeError}, std::string("argument '") + name + "': ");
}

bool convert_str(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return raise_conversion_error(value, "PyString");
  // PyUnicode_AsUTF8AndSize is not in the 3.9 limited API; go through bytes.
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(value));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_path(PyObject* value, std::string& out) {
  // PyOS_FSPath accepts str, bytes and os.PathLike objects, and returns str or bytes.
  const Ref path = Ref::steal(PyOS_FSPath(value));
  if (!path) return false;
  if (PyBytes_Check(path.get())) {
    // The file system's own bytes, as the interpreter passes them.
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
  } else if (!convert_str(path.get(), out)) {
    return false;
  }
  // Both branches are checked, because str and bytes can both carry a NUL.
  if (out.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  return true;
}

// Index 2 gives "item 2: ".
std::string item_prefix(std::size_t index) { return "item " + std::to_string(index) + ": "; }

bool convert_str_list(PyObject* value, std::vector<std::string>& out) {
  return convert_items(value, out, convert_str, item_prefix);
}

bool convert_i64(PyObject* value, std::int64_t& out) {
  Ref index = as_index(value);
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a valid result and the error marker, so PyErr_Occurred tells them apart. Values
  // beyond 64 bits fail here with OverflowError.
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool convert_u32(PyObject* value, std::uint32_t& out) {
  std::int64_t wide = 0;
  if (!convert_i64(value, wide)) return false;
  // After the 64-bit read, -1 or 4294967296 are rejected here.
  if (wide < 0 || wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool convert_u64(PyObject* value, std::uint64_t& out) {
  Ref index = as_index(value);
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is also a legal value (2^64 - 1), so only a pending error means failure; negative
  // integers raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool convert_f64(PyObject* value, double& out) {
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

float narrow_to_float(double value) {
  // Doubles at or beyond FLT_MAX plus half an ulp round to infinity; casting
  // them directly would be undefined.
  constexpr double kOverflow = 3.4028235677973366e38;
  // NaN fails both comparisons and is cast as is, which stays NaN.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

bool convert_f32(PyObject* value, float& out) {
  double wide = 0.0;
  if (!convert_f64(value, wide)) return false;
  out = narrow_to_float(wide);
  return true;
}

bool convert_bool(PyObject* value, bool& out) {
  // Only the two bool objects are accepted; 1 or None raise TypeError rather than being tested for
  // truth.
  if (!PyBool_Check(value)) return raise_conversion_error(value, "PyBool");
  out = value == Py_True;
  return true;
}

bool convert_object(PyObject* value, Ref& out) {
  out = Ref::borrow(value);
  return true;
}

Ref to_python(std::string_view text) {
  // "replace" turns invalid UTF-8 into U+FFFD, so bad bytes in the text never make this fail.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace tarnu::py
