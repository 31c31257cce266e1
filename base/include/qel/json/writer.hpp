#pragma once
// The JSON writer. Writing is compact, escapes only what JSON requires
// (other control characters as lower-case \u00xx), writes floats in the
// shortest form that reads back the same and always with a fraction or
// exponent, writes a non-finite float as null and replaces ill-formed UTF-8
// with U+FFFD. Values of any depth are written: values built by code (script
// values, tool results) may nest far deeper than a read text can.
#include <cstddef>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"

namespace qel::json {

// Writes a value as compact text.
[[nodiscard]] std::string write(const Value& value);

// Appends write(value) to `out`.
void write(const Value& value, std::string& out);

// Writes a value as write() does, with each member and element on a line of
// its own, indented by `indent` spaces a level, a space after each colon,
// {} and [] for empty containers, and no final line break (a file people
// read, such as the goal file).
[[nodiscard]] std::string write_indented(const Value& value, std::size_t indent);
void write_indented(const Value& value, std::size_t indent, std::string& out);

// The length of write(value), found without writing it.
[[nodiscard]] std::size_t written_size(const Value& value);

// Appends the escape a JSON string literal uses for a byte it cannot hold as
// it is (a quote, a backslash or a control character below 0x20): \" \\ \b
// \f \n \r \t, or \u00xx in lower case for the other control characters.
void write_escape(unsigned char byte, std::string& out);

// Appends a JSON string literal (quotes included) to `out`.
void write_string(std::string_view text, std::string& out);

// Appends what a JSON string literal of `text` holds between its quotes.
void write_string_contents(std::string_view text, std::string& out);

// The length write_string_contents would append for `text`.
[[nodiscard]] std::size_t string_contents_size(std::string_view text);

// Appends the contents, as write_string_contents, of the longest prefix of
// `text` whose written form no byte appended to `text` later can change (it
// stops before a multi-byte sequence the text cuts off); returns the length
// of that prefix. A text that only grows is escaped once this way: each
// later call takes the rest from the returned length on.
std::size_t write_string_contents_prefix(std::string_view text, std::string& out);

}  // namespace qel::json
