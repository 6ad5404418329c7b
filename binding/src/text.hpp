// Texts the binding shows: the quoted form of a text and fixed-point numbers.
#pragma once

#include <string>
#include <string_view>

namespace tarnu::py {

// The text between double quotes, with \\, \", \t, \r, \n and \0 escaped, and
// every other non-printable character (control, format, surrogate, private
// use, unassigned, separators other than the space) as \u{hex}, as is a
// combining mark at the very start. Printable characters, non-ASCII letters
// and the single quote included, stand as they are. `text` is UTF-8; invalid
// bytes are shown as U+FFFD. Needs the interpreter lock (Unicode properties
// come from the interpreter's own tables).
std::string quoted(std::string_view text);

// `value` in fixed-point notation with exactly `decimals` digits after the
// point, correctly rounded from the exact value (ties to even): "1.0000",
// "-0.000", "0.800". NaN, inf and -inf as themselves.
std::string fixed_point(double value, int decimals);

}  // namespace tarnu::py
