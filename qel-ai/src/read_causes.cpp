// Failure causes, worded as the JSON reader the host side knows words them,
// since on the value path they reach the user unchanged.
#include "read_causes.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace qel::ai {
namespace {

// A float as the causes show it: the shortest digits that read back, laid
// out without an exponent and always with a fraction ("5.0", "1e20" as
// "100000000000000000000.0").
std::string show_float(double value) {
  // These values have no exponent in their text, and the search for one below relies on finding
  // it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific output gives a uniform shape, sign, digits and exponent, from which the plain
  // layout is built. At most 24 characters are needed for the shortest form of a double.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  const std::string text(buffer, end);
  const std::size_t e = text.find('e');
  std::string sign;
  std::string digits;
  // Only the part before the e is scanned, so the sign and digits of the exponent do not mix with
  // those of the number; the decimal point is dropped.
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] == '-') sign = "-";
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  }
  const int exponent = std::stoi(text.substr(e + 1));
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  // For 0.5, written 5e-01, point is 0 and no zeros are added: "0.5". For 0.005 point is -2, which
  // adds two: "0.005".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 1200, written 1.2e+03, the digits are 12 and point is 4, so two zeros and the fraction
    // follow: "1200.0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // For -3.75 the digits are 375 and point is 1, giving "3.75"; the sign is put back on return.
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

std::string show_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped_code = [](unsigned code) {
    std::string out = "\\u{";
    if (code >= 0x10) out += kHex[code >> 4];
    out += kHex[code & 0xf];
    return out + '}';
  };
  std::string out = "\"";
  // The loop runs by index because a C1 control takes two bytes, so a step may have to look ahead
  // and skip one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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
          out += escaped_code(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 controls, in their two UTF-8 bytes.
          out += escaped_code(static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The kind name is followed by the value for scalars only; the contents of arrays and objects stay
// out of the message.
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
  // The cases above all return, so this is reached only by a kind outside them.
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

// The cause adapts to the number of names, and an empty span is handled before names[0] is
// touched. Two names give "expected `a` or `b`"; longer lists keep the order of the span.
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

// Kept as one function because the named-enum reader returns this cause from several places and
// the wording must stay the same in each.
Error not_single_key() {
  return fail("invalid value: map, expected map with a single key");
}

}  // namespace qel::ai
