// The repairs only look at ASCII characters (quotes, backslashes, brackets,
// commas and control characters), so they walk bytes; only white space needs
// the characters decoded.
#include "json_parse.hpp"

#include <vector>

#include "qel/json/writer.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::ai {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The width of the Unicode white space character at `at`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  // Bytes that are not well-formed UTF-8 give 0, so the caller copies them singly as ordinary
  // characters.
  const text::Scalar c = text::decode_scalar(text, at);
  return c.well_formed && text::is_unicode_white_space(c.value) ? c.length : 0;
}

}  // namespace

// One pass copies the text and stacks its open brackets. For `{"a":[1,` the comma at index 7 is
// erased, then `]` and `}` are added, giving `{"a":[1]}`.
Result<json::Value> repair_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  bool escape = false;
  std::vector<char> open;
  char last = 0;  // the last significant character outside strings
  std::size_t last_comma = std::string::npos;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '"') {
        in_string = false;
        last = c;
      } else if (c == '\\') {
        escape = true;
      }
      out += c;
      ++at;
      continue;
    }
    if (const std::size_t width = white_space_at(text, at)) {
      // White space leaves `last` alone, so a comma followed by blanks still counts as trailing.
      out.append(text.substr(at, width));
      at += width;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        open.push_back(c);
        break;
      case '}':
      case ']':
        // Whether the bracket matches the open one is not checked here; the strict parse at the
        // end decides.
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        // Taken before the comma is copied, so this is its own index in `out`.
        last_comma = out.size();
        break;
      default:
        break;
    }
    last = c;
    out += c;
    ++at;
  }
  if (in_string) out += '"';
  if (last == ',' && last_comma != std::string::npos) out.erase(last_comma, 1);
  // Innermost first, since the last bracket opened must be closed first.
  while (!open.empty()) {
    out += open.back() == '{' ? '}' : ']';
    open.pop_back();
  }
  return json::parse(out);
}

std::string fix_json_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!in_string) {
      out += c;
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      out += c;
      in_string = false;
    } else if (c == '\\') {
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      if (at + 1 < text.size() &&
          std::string_view("\"/\\bfnrt").find(next) != std::string_view::npos) {
        out += c;
        out += next;
        // Skipping the escaped character keeps the quote of `\"` from ending the string.
        ++at;
      } else if (next == 'u' && at + 5 < text.size() && is_hex(text[at + 2]) &&
                 is_hex(text[at + 3]) && is_hex(text[at + 4]) && is_hex(text[at + 5])) {
        out.append(text.substr(at, 6));
        at += 5;
      } else {
        out += "\\\\";  // a stray backslash becomes a character of the string
      }
    } else if (static_cast<unsigned char>(c) < 0x20) {
      json::write_escape(static_cast<unsigned char>(c), out);
    } else {
      out += c;
    }
  }
  return out;
}

Result<json::Value> parse_json_or_fix_escapes(std::string_view text) {
  auto strict = json::parse(text);
  if (strict) return strict;
  const std::string fixed = fix_json_escapes(text);
  // Unchanged text would only fail again, so the first error is returned.
  if (fixed == text) return strict;
  return json::parse(fixed);
}

json::Value parse_streaming_json(std::optional<std::string_view> text) {
  // Missing and blank text both count as no arguments. Other text may give a value that is no
  // object: `12` reads as 12.
  if (!text) return json::Value::object();
  const std::string_view trimmed = text::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return json::Value::object();
  if (auto value = parse_json_or_fix_escapes(trimmed)) return std::move(*value);
  if (auto value = repair_json(trimmed)) return std::move(*value);
  // Needed for text cut after a backslash: in `{"a":"x\` the added quote would be taken as
  // escaped, so the backslash is doubled before the string is closed.
  if (auto value = repair_json(fix_json_escapes(trimmed))) return std::move(*value);
  return json::Value::object();
}

}  // namespace qel::ai
