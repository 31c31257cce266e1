// Written by hand over ordered_json: nlohmann's dump does not always give the
// shortest float form and throws on ill-formed UTF-8.
#include "qel/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel/json/value.hpp"
#include "qel/text/utf8.hpp"

namespace qel::json {
namespace {

template <class Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view text(digits, static_cast<std::size_t>(written.ptr - digits));
  out += text;
  // A float must read back as a float, not as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes a value that holds no other value; false for a container.
bool write_scalar(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::boolean:
      out += value.get_ref<const Value::boolean_t&>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      write_integer(value.get_ref<const Value::number_integer_t&>(), out);
      return true;
    case Value::value_t::number_unsigned:
      write_integer(value.get_ref<const Value::number_unsigned_t&>(), out);
      return true;
    case Value::value_t::number_float:
      write_float(value.get_ref<const Value::number_float_t&>(), out);
      return true;
    case Value::value_t::string:
      write_string(value.get_ref<const Value::string_t&>(), out);
      return true;
    case Value::value_t::array:
    case Value::value_t::object:
      return false;
    case Value::value_t::null:
    case Value::value_t::binary:     // JSON text has no form for bytes
    case Value::value_t::discarded:  // never left in a finished value
      out += "null";
      return true;
  }
  return true;
}

using Members = Value::object_t::Container;

// A container being written and the index of its next element.
struct Open {
  const Value* container;
  std::size_t next = 0;
};

// The next element of the innermost open container, its separator and key
// written; closes every container that has none left. Null when all is done.
const Value* next_element(std::vector<Open>& open, std::string& out) {
  while (!open.empty()) {
    Open& top = open.back();
    if (top.container->is_array()) {
      const auto& items = top.container->get_ref<const Value::array_t&>();
      if (top.next < items.size()) {
        if (top.next > 0) out += ',';
        return &items[top.next++];
      }
      out += ']';
    } else {
      const auto& members =
          static_cast<const Members&>(top.container->get_ref<const Value::object_t&>());
      if (top.next < members.size()) {
        if (top.next > 0) out += ',';
        const auto& [key, member] = members[top.next++];
        write_string(key, out);
        out += ':';
        return &member;
      }
      out += '}';
    }
    open.pop_back();
  }
  return nullptr;
}

// Depth-first with its own stack, so that no depth of nesting can exhaust
// the thread's stack.
void write_value(const Value& root, std::string& out) {
  std::vector<Open> open;
  for (const Value* value = &root; value != nullptr; value = next_element(open, out)) {
    if (write_scalar(*value, out)) continue;
    out += value->is_array() ? '[' : '{';
    open.push_back(Open{value});
  }
}

}  // namespace

void write_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

namespace {

// Whether any of the eight bytes needs more than a copy: a control
// character, a quote, a backslash or a byte of 0x80 or above. A word with
// one of them may flag bytes after it too, which only costs a slower look.
bool needs_care(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Escapes from the start of `text`; with `whole` false it stops before a
// sequence that runs past the end. The bytes it took.
std::size_t write_contents(std::string_view text, std::string& out, bool whole) {
  out.reserve(out.size() + text.size() + 2);
  std::size_t plain_from = 0;  // start of bytes that are copied unchanged
  std::size_t at = 0;
  while (at < text.size()) {
    uint64_t word;
    if (at + 8 <= text.size()) {
      std::memcpy(&word, text.data() + at, 8);
      if (!needs_care(word)) {
        at += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      const text::Utf8Step step = text::utf8_step(text, at);
      if (step.well_formed) {
        at += step.length;
        continue;
      }
      if (!whole && at + step.length >= text.size()) break;  // may still complete
      out.append(text.substr(plain_from, at - plain_from));
      out += text::kReplacementCharacter;
      at += step.length;
      plain_from = at;
      continue;
    }
    out.append(text.substr(plain_from, at - plain_from));
    write_escape(c, out);
    plain_from = ++at;
  }
  out.append(text.substr(plain_from, at - plain_from));
  return at;
}

}  // namespace

void write_string_contents(std::string_view text, std::string& out) {
  write_contents(text, out, true);
}

std::size_t write_string_contents_prefix(std::string_view text, std::string& out) {
  return write_contents(text, out, false);
}

void write_string(std::string_view text, std::string& out) {
  out += '"';
  write_contents(text, out, true);
  out += '"';
}

std::string write(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace qel::json
