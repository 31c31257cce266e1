// Written by hand over ordered_json: nlohmann's dump does not always give the
// shortest float form and throws on ill-formed UTF-8.
#include "qel/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "care_bytes.hpp"
#include "qel/json/value.hpp"
#include "qel/text/utf8.hpp"

namespace qel::json {
namespace {

// Stands in for the output string where only the written length is wanted:
// the same calls, nothing stored.
class Counter {
 public:
  Counter& operator+=(char) {
    ++size_;
    return *this;
  }
  Counter& operator+=(std::string_view text) {
    size_ += text.size();
    return *this;
  }
  Counter& operator+=(const char* text) { return *this += std::string_view(text); }
  void append(std::string_view text) { size_ += text.size(); }
  void append(const char* first, const char* last) {
    size_ += static_cast<std::size_t>(last - first);
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

template <class Out>
void write_escape_to(unsigned char c, Out& out);

template <class Out>
std::size_t write_contents(std::string_view text, Out& out, bool whole);

template <class Out>
void write_string_to(std::string_view text, Out& out) {
  out += '"';
  write_contents(text, out, true);
  out += '"';
}

template <class Integer, class Out>
void write_integer(Integer value, Out& out) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

template <class Out>
void write_float(double value, Out& out) {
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
template <class Out>
bool write_scalar(const Value& value, Out& out) {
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
      write_string_to(value.get_ref<const Value::string_t&>(), out);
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
template <class Out>
const Value* next_element(std::vector<Open>& open, Out& out) {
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
        write_string_to(key, out);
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
template <class Out>
void write_value(const Value& root, Out& out) {
  std::vector<Open> open;
  for (const Value* value = &root; value != nullptr; value = next_element(open, out)) {
    if (write_scalar(*value, out)) continue;
    out += value->is_array() ? '[' : '{';
    open.push_back(Open{value});
  }
}

template <class Out>
void write_escape_to(unsigned char c, Out& out) {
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

// Escapes from the start of `text`; with `whole` false it stops before a
// sequence that runs past the end. The bytes it took.
template <class Out>
std::size_t write_contents(std::string_view text, Out& out, bool whole) {
  std::size_t plain_from = 0;  // start of bytes that are copied unchanged
  detail::CareBytes care(text);
  std::size_t at = care.first_unseen(0);
  for (; at < text.size(); at = care.next(at)) {
    const auto c = static_cast<unsigned char>(text[at]);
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
    write_escape_to(c, out);
    plain_from = ++at;
  }
  out.append(text.substr(plain_from, at - plain_from));
  return at;
}

}  // namespace

void write_escape(unsigned char c, std::string& out) {
  write_escape_to(c, out);
}

void write_string_contents(std::string_view text, std::string& out) {
  write_contents(text, out, true);
}

std::size_t write_string_contents_prefix(std::string_view text, std::string& out) {
  return write_contents(text, out, false);
}

void write_string(std::string_view text, std::string& out) {
  write_string_to(text, out);
}

std::string write(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void write(const Value& value, std::string& out) {
  write_value(value, out);
}

std::size_t written_size(const Value& value) {
  Counter out;
  write_value(value, out);
  return out.size();
}

std::size_t string_contents_size(std::string_view text) {
  Counter out;
  write_contents(text, out, true);
  return out.size();
}

}  // namespace qel::json
