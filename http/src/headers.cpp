/*
 * Looks up and checks HTTP headers held as a list that may repeat a name. Lookups ignore ASCII
 * case in names and go in list order, so the earliest match wins. The check covers one header at a
 * time and reports the first problem it meets.
 */
#include "qel/http/headers.hpp"

#include <algorithm>
#include <cstring>

#include "qel/text/ascii.hpp"

namespace qel::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so zero has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// The pointer refers into `headers` and lasts only as long as that element does; null means no
// such header.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (text::ascii_iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

// Gives the first coding other than identity, in its original case: "identity, gzip" yields
// "gzip", and "gzip, br" yields just "gzip". Empty list items are skipped.
std::optional<std::string> content_coding(const Headers& headers) {
  for (const Header& header : headers) {
    if (!text::ascii_iequals(header.name, "content-encoding")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view coding = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty() && !text::ascii_iequals(coding, "identity")) return std::string(coding);
    }
  }
  return std::nullopt;
}

Status check_header(const Header& header) {
  bool name_ok = !header.name.empty();
  for (const char c : header.name)
    name_ok = name_ok && is_token_char(static_cast<unsigned char>(c));
  if (!name_ok) return fail("invalid header name");
  for (const char c : header.value) {
    // CR or LF would end the header line early and let the value start another one.
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail("invalid value for header " + header.name);
    }
  }
  return ok_status();
}

}  // namespace qel::http
