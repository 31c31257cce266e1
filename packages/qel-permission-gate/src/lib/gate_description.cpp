#include "gate_description.hpp"

#include <utf8proc.h>

#include <utility>

#include "qel/json/member.hpp"

namespace qel::gate {
namespace {

// Length of the code point at `at` and its value (-1 for an ill-formed
// byte, which is taken one byte at a time).
std::pair<size_t, int32_t> code_point_at(std::string_view text, size_t at) {
  utf8proc_int32_t cp = -1;
  const utf8proc_ssize_t width =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (width <= 0) return {1, -1};
  return {static_cast<size_t>(width), cp};
}

bool must_escape(int32_t cp) {
  if (cp == '\n' || cp == '\t') return false;
  return (cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Byte offset just past the first `count` code points (the whole text when
// it is shorter), and whether anything was left out.
std::pair<size_t, bool> first_characters(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; seen < count && at < text.size(); ++seen)
    at += code_point_at(text, at).first;
  return {at, at < text.size()};
}

std::string shown_path(const json::Value& arguments) {
  const std::string* path = json::string_member(arguments, "path");
  return path ? shown_text(*path) : std::string("file");
}

}  // namespace

std::string shown_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto [width, cp] = code_point_at(text, at);
    if (must_escape(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      out.append(text.substr(at, width));
    }
    at += width;
  }
  return out;
}

std::string describe_call(std::string_view tool, const json::Value& arguments) {
  if (tool == "bash") {
    const std::string* command = json::string_member(arguments, "command");
    if (command == nullptr) return "run a shell command";
    const auto [cut, shortened] = first_characters(*command, kShownCommandCharacters);
    std::string shown = shown_text(std::string_view(*command).substr(0, cut));
    if (shortened) shown += "\xE2\x80\xA6";
    return shown;
  }
  if (tool == "edit") {
    size_t count = 0;
    if (arguments.is_object()) {
      auto edits = arguments.find("edits");
      if (edits != arguments.end() && edits->is_array()) count = edits->size();
    }
    return "edit " + shown_path(arguments) + " (" + std::to_string(count) + " replacement(s))";
  }
  const std::string* content = json::string_member(arguments, "content");
  const size_t bytes = content ? content->size() : 0;
  return "write " + shown_path(arguments) + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace qel::gate
