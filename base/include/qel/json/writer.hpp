#pragma once
// The JSON writer. Writing is compact, escapes only what JSON requires
// (other control characters as lower-case \u00xx), writes floats in the
// shortest form that reads back the same and always with a fraction or
// exponent, writes a non-finite float as null and replaces ill-formed UTF-8
// with U+FFFD. Values of any depth are written: values built by code (script
// values, tool results) may nest far deeper than a read text can.
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"

namespace qel::json {

// Writes a value as compact text.
[[nodiscard]] std::string write(const Value& value);

// Appends the escape a JSON string literal uses for a byte it cannot hold as
// it is (a quote, a backslash or a control character below 0x20): \" \\ \b
// \f \n \r \t, or \u00xx in lower case for the other control characters.
void write_escape(unsigned char byte, std::string& out);

// Appends a JSON string literal (quotes included) to `out`.
void write_string(std::string_view text, std::string& out);

}  // namespace qel::json
