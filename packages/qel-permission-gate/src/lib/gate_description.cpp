/*
 * Turns one tool call into the text that the dialog shows as its message. A command or path goes
 * through `show`, which reads it one code point at a time and hands pieces to a `ShownText`, where
 * characters are counted and the cut is made. Only shell commands get the character limit and the
 * shortening of blank runs; paths pass through `shown_text`, which escapes but does not cut.
 * Nothing is kept between calls.
 */
#include "gate_description.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "qel/json/member.hpp"
#include "qel/text/utf8.hpp"

namespace qel::gate {
namespace {

bool invisible(int32_t cp) {
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2060 || cp == 0xFEFF;
}

bool must_escape(int32_t cp) {
  return (cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || invisible(cp);
}

// The tab-to-carriage-return range and U+0085 are control characters by category, so the separator
// categories alone would miss them. U+00A0 and U+3000 count through ZS; the zero-width space
// U+200B does not count and is escaped instead.
bool white_space(int32_t cp) {
  if (cp < 0) return false;
  if ((cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
  const utf8proc_category_t category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// Collects shown pieces up to a number of characters; a piece that does not
// fit whole is left out, so an escape is never split by the cut.
class ShownText {
 public:
  explicit ShownText(size_t limit) : limit_(limit) {}

  // False once the limit is reached; nothing more is taken after that.
  bool add(std::string_view piece, size_t characters) {
    // Subtracting keeps the test free of overflow even when the limit is the largest `size_t`, as
    // `characters_` never exceeds `limit_`. With a limit of 400 and 394 taken, a six-character
    // escape still fits; with 395 taken it does not. Once set, `cut_` also refuses later pieces
    // that would fit, so the text has no gaps.
    if (cut_ || characters > limit_ - characters_) {
      cut_ = true;
      return false;
    }
    text_.append(piece);
    characters_ += characters;
    return true;
  }

  bool add_code_point(std::string_view bytes, int32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (cp == '\n') return add("\\n", 2);
    if (cp == '\t') return add("\\t", 2);
    if (!must_escape(cp)) return add(bytes, 1);
    char escape[] = "\\u0000";
    for (int digit = 0; digit < 4; ++digit)
      escape[2 + digit] = kHex[(cp >> (12 - 4 * digit)) & 0xF];
    return add(escape, 6);
  }

  bool cut() const { return cut_; }
  std::string take() { return std::move(text_); }

 private:
  size_t limit_;
  size_t characters_ = 0;
  bool cut_ = false;
  std::string text_;
};

// Writes `text` into `shown`; with `shorten_blank_runs`, a run of more than
// kLongestShownBlankRun white-space characters becomes one space and
// "[N blanks]", so padding cannot push the rest of a command out of view.
void show(std::string_view text, bool shorten_blank_runs, ShownText& shown) {
  size_t at = 0;
  while (at < text.size()) {
    const auto [cp, width] = text::code_point_at(text, at);
    if (shorten_blank_runs && white_space(cp)) {
      size_t end = at;
      size_t run = 0;
      while (end < text.size()) {
        const auto [next, next_width] = text::code_point_at(text, end);
        if (!white_space(next)) break;
        end += next_width;
        ++run;
      }
      // A run of eight or fewer falls through and is written one character at a time. Each later
      // pass measures only what is left of it, so it cannot turn into a marker halfway.
      if (run > kLongestShownBlankRun) {
        const std::string marker = " [" + std::to_string(run) + " blanks]";
        // The marker is plain ASCII, so its byte size is also its character count: " [9 blanks]"
        // takes 11.
        if (!shown.add(marker, marker.size())) return;
        at = end;
        continue;
      }
    }
    if (!shown.add_code_point(text.substr(at, width), cp)) return;
    at += width;
  }
}

std::string shown_path(const json::Value& arguments) {
  const std::string* path = json::string_member(arguments, "path");
  return path ? shown_text(*path) : std::string("file");
}

}  // namespace

std::string shown_text(std::string_view text) {
  ShownText shown(std::numeric_limits<size_t>::max());
  show(text, false, shown);
  return shown.take();
}

std::string describe_call(std::string_view tool, const json::Value& arguments) {
  if (tool == "bash") {
    const std::string* command = json::string_member(arguments, "command");
    if (command == nullptr) return "run a shell command";
    ShownText shown(kShownCommandCharacters);
    show(*command, true, shown);
    const bool cut = shown.cut();
    std::string text = shown.take();
    // The ellipsis is added outside the limit, so a cut command can be 401 characters long.
    if (cut) text += "\xE2\x80\xA6";
    return text;
  }
  if (tool == "edit") {
    const json::Value* edits = json::array_member(arguments, "edits");
    const size_t count = edits != nullptr ? edits->size() : 0;
    return "edit " + shown_path(arguments) + " (" + std::to_string(count) + " replacement(s))";
  }
  // Each tool other than bash and edit gets the write wording, so a newly gated tool needs its own
  // branch above.
  const std::string* content = json::string_member(arguments, "content");
  const size_t bytes = content ? content->size() : 0;
  return "write " + shown_path(arguments) + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace qel::gate
