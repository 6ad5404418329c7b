// Conversions between Python values and C++ values, with the binding's error
// messages.
//
// A converter has the shape `bool convert(PyObject* value, T& out)`: on
// success it fills `out` and returns true; on failure it sets a Python
// exception and returns false, leaving `out` unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/src/py.hpp"

namespace tarnu::py {

// The qualified name of an object's type, e.g. "int" or "PyQuery".
std::string type_qualname(PyObject* object);

// The message for a value that is not an instance of the expected type:
// "'int' object cannot be converted to 'PyString'".
std::string conversion_message(PyObject* object, std::string_view expected);
// Sets TypeError with conversion_message; returns false for convenience.
bool raise_conversion_error(PyObject* object, std::string_view expected);

// Sets `type` with a message given as UTF-8 text.
void raise(PyObject* type, std::string_view message);

// A str; anything else is "... cannot be converted to 'PyString'".
bool convert_str(PyObject* value, std::string& out);
// A file system path: a str, bytes or an os.PathLike object giving either
// (os.fspath); anything else is the interpreter's TypeError. A path holding a NUL character is the ValueError "embedded null
// character in path", as the interpreter's own file functions say.
bool convert_path(PyObject* value, std::string& out);
// Integers, through __index__ (a float is refused with the interpreter's
// message). Out-of-range values raise OverflowError; for u32 a value inside
// the signed 64-bit range gets "out of range integral type conversion
// attempted", anything else the interpreter's message.
bool convert_i64(PyObject* value, std::int64_t& out);
bool convert_u32(PyObject* value, std::uint32_t& out);
bool convert_u64(PyObject* value, std::uint64_t& out);
// A float, an int, or anything with __float__ or __index__.
bool convert_f64(PyObject* value, double& out);
// As convert_f64, then narrowed to single precision (no range check: a value
// beyond the float range becomes an infinity).
bool convert_f32(PyObject* value, float& out);
// Rounds to the nearest float; beyond the float range, an infinity.
float narrow_to_float(double value);
// True or False only.
bool convert_bool(PyObject* value, bool& out);
// Any object, taken as a new reference.
bool convert_object(PyObject* value, Ref& out);

// None as absent, anything else through `convert` (a converter of T).
template <class T, class Convert>
bool convert_none_or(PyObject* value, std::optional<T>& out, Convert&& convert) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  T inner{};
  if (!convert(value, inner)) return false;
  out = std::move(inner);
  return true;
}

// The type a converter fills: converted_t<convert_str> is std::string.
template <class Converter>
struct ConverterOutput;
template <class T>
struct ConverterOutput<bool (*)(PyObject*, T&)> {
  using type = T;
};
template <auto Convert>
using converted_t = typename ConverterOutput<decltype(Convert)>::type;

// convert_none_or with a named converter, usable as a converter itself:
// convert_optional<convert_str> fills a std::optional<std::string>.
template <auto Convert>
bool convert_optional(PyObject* value, std::optional<converted_t<Convert>>& out) {
  return convert_none_or(value, out, Convert);
}

// Replaces a pending exception whose type is exactly one of `types` with one
// of the same type whose message is `prefix` followed by the original one.
void prefix_error(std::initializer_list<PyObject*> types, std::string_view prefix);

// A list or tuple, each item through `convert` (a converter of T); anything
// else is "... cannot be converted to 'PyList'". When item i does not
// convert, its TypeError or ValueError gets `prefix(i)` before the message.
template <class T, class Convert, class Prefix>
bool convert_items(PyObject* value, std::vector<T>& out, Convert&& convert, Prefix&& prefix) {
  if (!PyList_Check(value) && !PyTuple_Check(value)) return raise_conversion_error(value, "PyList");
  std::vector<T> items;
  // The length is read on every step: converting an item may run the host's
  // code, which may change the list.
  for (Py_ssize_t i = 0; i < PySequence_Size(value); ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(value, i));
    T converted{};
    if (!item || !convert(item.get(), converted)) {
      prefix_error({PyExc_TypeError, PyExc_ValueError}, prefix(static_cast<std::size_t>(i)));
      return false;
    }
    items.push_back(std::move(converted));
  }
  out = std::move(items);
  return true;
}

// "item <index>: ", the prefix of an item's error in a list that an
// attribute holds.
std::string item_prefix(std::size_t index);

// A list or tuple of str; an item that is not one reads
// "item 1: 'int' object cannot be converted to 'PyString'".
bool convert_str_list(PyObject* value, std::vector<std::string>& out);
// Replaces a pending TypeError (exactly TypeError) with one whose message is
// "argument '<name>': " followed by the original message.
void prefix_type_error(const char* name);

// Runs a converter for the parameter or attribute `name`; a TypeError it
// raises is re-raised as "argument '<name>': <message>". Other exceptions
// (OverflowError, ValueError) pass unchanged.
template <class Convert, class T>
bool convert_argument(const char* name, PyObject* value, Convert&& convert, T& out) {
  if (convert(value, out)) return true;
  prefix_type_error(name);
  return false;
}

// --- C++ to Python --------------------------------------------------------------
// Each returns a new reference, or null with an exception set.

inline Ref to_python(std::int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
inline Ref to_python(std::uint32_t value) { return Ref::steal(PyLong_FromUnsignedLong(value)); }
inline Ref to_python(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
inline Ref to_python(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
inline Ref to_python(float value) { return Ref::steal(PyFloat_FromDouble(static_cast<double>(value))); }
inline Ref to_python(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref to_python(std::string_view text);
inline Ref to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline Ref none() { return Ref::borrow(Py_None); }

// The containers, declared first so that each finds the others whatever
// their nesting (an optional vector, say).
template <class T>
Ref to_python(const std::optional<T>& value);
template <class T>
Ref to_python(const std::vector<T>& values);
template <class T, std::size_t N>
Ref to_python(const std::array<T, N>& values);

// An enumeration of the engine as its text ("user", "fact", "causal", ...),
// through the `as_str` of the enumeration's own namespace.
template <class E>
  requires std::is_enum_v<E>
Ref to_python(E value) {
  return to_python(as_str(value));
}

template <class T>
Ref to_python(const std::optional<T>& value) {
  return value.has_value() ? to_python(*value) : none();
}

// A new list of `convert(value)` for each value, in order.
template <class T, class Convert>
Ref list_of(const std::vector<T>& values, Convert&& convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref item = convert(values[i]);
    if (!item) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

template <class T>
Ref to_python(const std::vector<T>& values) {
  return list_of(values, [](const T& value) { return to_python(value); });
}

// A new tuple of the values, in order.
template <class T, std::size_t N>
Ref to_python(const std::array<T, N>& values) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < N; ++i) {
    Ref item = to_python(values[i]);
    if (!item) return Ref();
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return tuple;
}

}  // namespace tarnu::py
