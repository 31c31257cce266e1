/*
 * Turns what the code-graph server and its index steps produce into text for the caller. A tool
 * result has its text items joined and, on success, cut to a character limit; error output is
 * cleaned line by line, with values after known keys replaced, before it is cut or joined to a
 * failure message. Both routes share `truncate_text`, which counts characters rather than bytes.
 */
#include "result_text.hpp"

#include <array>
#include <limits>

#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::codegraph {
namespace {

constexpr std::string_view kToolFailed = "CodeGraph tool failed";
constexpr std::string_view kRedacted = "[redacted]";
// Matched without regard to ASCII case and anywhere in a line, so "TOKEN=" also covers
// "my_token=".
constexpr std::array<std::string_view, 5> kValueKeys = {
    "TOKEN=", "SECRET=", "PASSWORD=", "API_KEY=", "APIKEY="};
constexpr std::string_view kBearer = "bearer ";

// Steps by whole decoded characters, so a multi-byte one is never split; without white space the
// value runs to the end of the line.
size_t value_end(std::string_view line, size_t from) {
  size_t at = from;
  while (at < line.size()) {
    const text::Scalar c = text::decode_scalar(line, at);
    if (text::is_unicode_white_space(c.value)) break;
    at += c.length;
  }
  return at;
}

// Replaces the value after every occurrence of `key`.
void redact_key(std::string& line, std::string_view key) {
  size_t from = 0;
  for (;;) {
    const size_t found = text::ascii_ifind(line, key, from);
    if (found == std::string::npos) return;
    const size_t value_begin = found + key.size();
    const size_t end = value_end(line, value_begin);
    line.replace(value_begin, end - value_begin, kRedacted);
    // Resuming after the marker keeps the inserted text out of the search: "token=abc x" becomes
    // "token=[redacted] x".
    from = value_begin + kRedacted.size();
  }
}

std::string clean_line(std::string_view raw) {
  std::string line;
  line.reserve(raw.size());
  for (char c : raw) {
    // Escape bytes go before the key search, since one inside a key would keep it from matching.
    if (c != '\x1b') line += c;
  }
  for (std::string_view key : kValueKeys) redact_key(line, key);
  redact_key(line, kBearer);
  return line;
}

}  // namespace

// The views point into `content`, which must outlive them.
std::vector<std::string_view> collect_text_items(const json::Value& content) {
  std::vector<std::string_view> texts;
  if (!content.is_array()) return texts;
  for (const json::Value& item : content) {
    const std::string* type = json::string_member(item, "type");
    const std::string* text = json::string_member(item, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    texts.emplace_back(*text);
  }
  return texts;
}

Result<std::string> codegraph_result_text(const json::Value& result) {
  static const json::Value kNone;
  const json::Value* found = json::find_member(result, "content");
  const json::Value* content = found != nullptr ? found : &kNone;
  const bool is_error = json::bool_member(result, "isError").value_or(false);
  std::string joined;
  bool first = true;
  for (std::string_view text : collect_text_items(*content)) {
    // A flag rather than a test for empty text, so an empty first item still gets its separator.
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  if (is_error) return fail(joined.empty() ? std::string(kToolFailed) : std::move(joined));
  // A success without text answers with the whole result as JSON.
  if (joined.empty()) joined = json::write(result);
  return truncate_text(joined, kResultCharLimit);
}

std::string truncate_text(std::string_view text, uint64_t limit) {
  if (text::scalar_count(text) <= limit) return std::string(text);
  size_t cut = text::scalar_prefix_length(text, limit);
  const size_t newline = text.substr(0, cut).rfind('\n');
  if (newline != std::string_view::npos) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Prefers a line break in the last fifth of the kept bytes: with `cut` 100, a newline at 85
    // becomes the cut, one at 40 is ignored. The product saturates instead of wrapping.
    const uint64_t product = cut > kMax / 4 ? kMax : uint64_t{cut} * 4;
    if (newline >= product / 5) cut = newline;
  }
  std::string out(text.substr(0, cut));
  out += "\n\n... (output truncated to ";
  out += std::to_string(limit);
  out += " characters)";
  return out;
}

std::string clean_error_output(std::string_view text) {
  std::string output;
  output.reserve(std::min<size_t>(text.size(), kStderrCharLimit));
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(begin);
      begin = text.size();
    } else {
      line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      begin = end + 1;
    }
    // Blank lines before the first text vanish, while later ones are kept.
    if (!output.empty()) output += '\n';
    output += clean_line(line);
    // Checked after cleaning, so a value is replaced whole before any cut can split it.
    if (text::scalar_count(output) >= kStderrCharLimit) {
      output = truncate_text(output, kStderrCharLimit);
      break;
    }
  }
  return output;
}

std::string redact_server_stderr(std::string message, StderrCapture& capture) {
  std::string output;
  {
    std::lock_guard guard(capture.lock);
    output = clean_error_output(capture.text);
  }
  // Avoids repeating output the message already holds.
  if (output.empty() || message.find(output) != std::string::npos) return message;
  message += ": ";
  message += output;
  return message;
}

}  // namespace qel::codegraph
