#include "binding/src/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "binding/src/py.hpp"
#include "engine/src/text/unicode.hpp"

namespace tarnu::py {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `pos` and advances past it; an invalid or
// truncated sequence yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  return cp;
}

// str.isprintable() of one non-ASCII character: false exactly for the
// categories that must be escaped (Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs).
bool is_printable(char32_t cp) {
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  Ref result = ch ? Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr)) : Ref();
  if (!result) {
    PyErr_Clear();
    return false;
  }
  return result.get() == Py_True;
}

// A nonspacing or enclosing mark, which would combine with the opening quote.
bool is_combining_mark(char32_t cp) {
  static PyObject* category = [] {
    Ref unicodedata = Ref::steal(PyImport_ImportModule("unicodedata"));
    PyObject* fn = unicodedata ? PyObject_GetAttrString(unicodedata.get(), "category") : nullptr;
    if (fn == nullptr) PyErr_Clear();
    return fn;  // kept for the life of the process
  }();
  if (category == nullptr) return false;
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  Ref result = ch ? Ref::steal(PyObject_CallFunctionObjArgs(category, ch.get(), nullptr)) : Ref();
  if (!result) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(result.get(), "Mn") == 0 ||
         PyUnicode_CompareWithASCIIString(result.get(), "Me") == 0;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) {
    const bool at_start = pos == 0;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    const bool printable = cp < 0x80 ? (cp >= 0x20 && cp < 0x7F) : is_printable(cp) && !(at_start && is_combining_mark(cp));
    if (printable) {
      append_utf8(out, cp);
    } else {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(cp));
      out += escape;
    }
  }
  out += '"';
  return out;
}

std::string fixed_point(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];  // the longest double in fixed notation has 309 integer digits
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, end);
}

}  // namespace tarnu::py
