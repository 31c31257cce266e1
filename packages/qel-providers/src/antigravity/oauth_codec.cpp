// The OAuth texts of the sign-in, written and read the way the service and
// the browser do.
#include "antigravity/oauth_codec.hpp"

#include <openssl/evp.h>

#include "qel/http/url.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::providers::antigravity {
namespace {

// Converts sign-in texts to and from their parts without keeping any state. For a pasted callback,
// parse_callback_input cuts out the query and find_query_value splits it into pairs before
// form_decode runs on each piece, so an encoded "&" or "=" stays inside its value. Credential
// strings are joined with "|" and no escaping, so field position alone tells a project id from a
// managed one, and the format and parse functions must agree on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or has a non-hex digit
      // is copied literally, starting with its "%".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked after all bytes are decoded, because one character can span several escapes: "%C3%A9"
  // is a single letter.
  return text::utf8_lossy(out);
}

// The first non-empty value of `key` in a form-encoded query; a first pair
// with an empty value decides too.
std::optional<std::string> find_query_value(std::string_view query, std::string_view key) {
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Empty pairs, as in "a=1&&code=x", are skipped.
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      const std::string name = form_decode(pair.substr(0, equals));
      if (name == key) {
        std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        if (value.empty()) return std::nullopt;
        return value;
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string base64url(const unsigned char* bytes, size_t length) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends. For 32 bytes that is 4 * 11 + 1 = 45; 44 are kept by the resize and 43 once the
  // padding is gone.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const auto append = [&](std::string_view text) {
    for (const char c : text) {
      // As unsigned, a byte above 0x7F shifts to a hex index from 8 to 15 instead of a negative
      // one.
      const auto byte = static_cast<unsigned char>(c);
      // Everything outside this set is escaped byte by byte, so "~" becomes "%7E" and a two-byte
      // character two escapes.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    append(pairs[i].first);
    out.push_back('=');
    append(pairs[i].second);
  }
  return out;
}

CallbackInput parse_callback_input(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  const size_t hash = trimmed.find('#');
  // A "?" after the "#" belongs to the fragment and does not start a query.
  const size_t question = trimmed.substr(0, hash).find('?');
  if (question != std::string_view::npos && http::parse_url(trimmed)) {
    const std::string_view query =
        trimmed.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                    : hash - question - 1);
    CallbackInput input;
    input.from_url = true;
    // A URL without a code still returns here, with an empty code and from_url set, and is not
    // taken for a bare code.
    input.code = find_query_value(query, "code").value_or("");
    input.state = find_query_value(query, "state");
    return input;
  }
  return CallbackInput{std::string(trimmed), std::nullopt, false};
}

std::pair<std::string, std::optional<std::string>> split_credential(std::string_view text) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return {std::string(text), std::nullopt};
  // Just the first bar splits: "t|p|m" gives "t" and "p|m".
  std::string_view rest = text.substr(bar + 1);
  return {std::string(text.substr(0, bar)),
          rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
}

std::string format_access_credential(std::string_view access_token, std::string_view project_id) {
  if (project_id.empty()) return std::string(access_token);
  return std::string(access_token) + "|" + std::string(project_id);
}

RefreshParts parse_refresh_parts(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t bar = text.find('|');
    pieces.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  const auto piece = [&](size_t i) -> std::optional<std::string> {
    if (i >= pieces.size() || pieces[i].empty()) return std::nullopt;
    return std::string(pieces[i]);
  };
  // There is at least one piece, even for empty text. "tok||man" gives no project id and "man" as
  // the managed one; pieces after the third are ignored.
  return RefreshParts{std::string(pieces[0]), piece(1), piece(2)};
}

std::string format_refresh_parts(const RefreshParts& parts) {
  // The first bar is written even without a project id, so a managed id keeps third place:
  // "tok||man". A token alone becomes "tok|".
  std::string out = parts.refresh_token + "|" + parts.project_id.value_or("");
  if (parts.managed_project_id && !parts.managed_project_id->empty()) {
    out += "|" + *parts.managed_project_id;
  }
  return out;
}

}  // namespace qel::providers::antigravity
