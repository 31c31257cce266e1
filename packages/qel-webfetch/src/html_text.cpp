// Each removal pass goes once over the text: after a removal the search for
// the next opening resumes where the removed span began, which finds the
// same element a fresh search from the start would (the space left behind
// cannot be part of an opening), so the time stays linear.
#include "html_text.hpp"

#include "qel/text/ascii.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::webfetch {
namespace {

std::string drop_elements(std::string text, std::string_view name) {
  const std::string lowered = text::ascii_lowercase(text);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  size_t copied = 0;  // text before this is in `out`
  size_t from = 0;
  while (true) {
    const size_t start = lowered.find(open, from);
    if (start == std::string::npos) break;
    const size_t end = lowered.find(close, start);
    if (end == std::string::npos) break;
    out.append(text, copied, start - copied);
    out += ' ';
    copied = end + close.size();
    from = copied;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  for (const std::string_view name :
       {"script", "style", "nav", "footer", "header", "aside", "noscript"}) {
    text = drop_elements(std::move(text), name);
  }
  // Adjacent tags are kept apart, then every tag goes.
  std::string stripped;
  stripped.reserve(text.size());
  bool in_tag = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      if (i + 1 < text.size() && text[i + 1] == '<') {
        stripped += '\n';
      }
    } else if (!in_tag) {
      stripped += c;
    }
  }
  // The white space of Unicode's White_Space property splits words.
  std::string out;
  out.reserve(stripped.size());
  bool pending_space = false;
  for (size_t at = 0; at < stripped.size();) {
    const text::Scalar c = text::decode_scalar(stripped, at);
    if (text::is_unicode_white_space(c.value)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(stripped, at, c.length);
    }
    at += c.length;
  }
  return out;
}

}  // namespace qel::webfetch
