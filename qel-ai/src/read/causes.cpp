// Failure causes, worded as the JSON reader the host side knows words them,
// since on the value path they reach the user unchanged.
#include <charconv>
#include <cmath>
#include <string>

#include "qel/ai/read.hpp"
#include "qel/ai/record.hpp"

namespace qel::ai {
namespace {

// A float as the causes show it: the shortest digits that read back, laid
// out without an exponent and always with a fraction ("5.0", "1e20" as
// "100000000000000000000.0").
std::string show_float(double value) {
  // NaN and the infinities are answered first, because their text has no exponent for the parsing
  // below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // The scientific form has one digit before the point and always an exponent, so digits and scale
  // can be taken apart. The shortest form of a double needs at most 24 characters, which the
  // buffer holds.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  const std::string text(buffer, end);
  const std::size_t e = text.find('e');
  std::string sign;
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] == '-') sign = "-";
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  }
  // The text after the e keeps its sign, and stoi accepts both signs: "+20" gives 20 and "-02"
  // gives -2.
  const int exponent = std::stoi(text.substr(e + 1));
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  // All digits lie behind the point. 0.05 arrives as 5e-02, so point is -1, one zero is put in,
  // and the result is "0.05".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // All digits lie before the point. 1e20 has the one digit 1 and point 21, so 20 zeros follow
    // it; zero has the digit 0 and point 1 and becomes "0.0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls among the digits: 1.25e+01 has the digits 125 and point 2, which gives
    // "12.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

std::string show_quoted(std::string_view text) {
  std::string out = "\"";
  // Taking the bytes as unsigned keeps those of multi-byte UTF-8 characters above 0x7f, so they
  // are copied as they are and not mistaken for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Scalars are shown with their value, while arrays and objects give only their kind, so a large
// container does not swell the message. A string is shown whole, however long.
std::string describe_found(const Node& value) {
  switch (value.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(value.signed_value) + "`";
    case Node::Kind::Float:
      return "floating point `" + show_float(value.float_value) + "`";
    case Node::Kind::String:
      return "string " + show_quoted(value.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "unknown";
}

Error invalid_type(const Node& found, std::string_view expected) {
  return fail("invalid type: " + describe_found(found) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) {
  return fail("missing field `" + std::string(key) + "`");
}

Error duplicate_field(std::string_view key) {
  return fail("duplicate field `" + std::string(key) + "`");
}

// The wording follows the number of names: two are joined by "or", three or more are listed in the
// order of the span, as in "expected one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) return fail(text + "there are no variants");
  if (names.size() == 1) return fail(text + "expected `" + std::string(names[0]) + "`");
  if (names.size() == 2) {
    return fail(text + "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) +
                "`");
  }
  text += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return fail(std::move(text));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

namespace detail {

std::string struct_name(std::string_view record_name) {
  return "struct " + std::string(record_name);
}

// The Array style has a fixed text without the field count. Otherwise 4 items for 3 fields give
// "invalid length 4, expected 3 elements in sequence".
Error too_long(std::size_t length, std::size_t fields, LengthStyle style) {
  if (style == LengthStyle::Array) return invalid_length(length, "fewer elements in array");
  return invalid_length(length, std::to_string(fields) + " elements in sequence");
}

// The position is reported as the length: position 1 of a 3-field record Point gives "invalid
// length 1, expected struct Point with 3 elements".
Error too_short(std::size_t position, std::string_view record_name, std::size_t fields) {
  return invalid_length(position,
                        struct_name(record_name) + " with " + std::to_string(fields) + " elements");
}

}  // namespace detail
}  // namespace qel::ai
