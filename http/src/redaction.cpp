#include "qel/http/redaction.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "qel/http/url.hpp"
#include "qel/text/utf8.hpp"
#include "secret_spellings.hpp"

namespace qel::http {
namespace {

// The ECMAScript white-space and line-terminator set, inside a class.
constexpr std::string_view kWhiteSpace =
    "\\x{09}-\\x{0d} \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";

// RE2 folds case by Unicode rules (a Kelvin sign would match "k") and has no
// flag to keep it to ASCII, so the case-blind words are spelt as ASCII
// classes. Its \b is an ASCII word boundary already.
std::string project_key_pattern() {
  const std::string ws(kWhiteSpace);
  return "(\\b[Pp][Rr][Oo][Jj][Ee][Cc][Tt](?:[" + ws + "_-]*[Ii][Dd])?[" + ws + "]*[:=][" + ws +
         "]*)([a-zA-Z0-9_*][a-zA-Z0-9_*-]*)";
}
constexpr std::string_view kJwtPattern =
    "\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\b";
std::string bearer_pattern() {
  return "\\b[Bb][Ee][Aa][Rr][Ee][Rr][" + std::string(kWhiteSpace) + "]+[A-Za-z0-9._~+/-]+=*";
}

const re2::RE2& compiled(const std::string& pattern) {
  auto* expression = new re2::RE2(pattern);  // kept for the life of the process
  if (!expression->ok()) {
    const std::string reason = expression->error();
    delete expression;
    throw std::logic_error("pinned redaction expression " + reason);
  }
  return *expression;
}

constexpr std::string_view kCredential = "[credential]";

// The UTF-16 units of a UTF-8 text (valid: it came out of our own decoders
// or the host's checked strings; a stray byte counts as one unit).
std::u16string to_utf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Scalar c = text::decode_scalar(text, i);
    i += c.well_formed ? c.length : 1;
    uint32_t cp = c.value;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

// A run of units back to UTF-8; a surrogate without its partner inside the
// run becomes U+FFFD.
std::string from_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      text::append_utf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

// Every non-overlapping match of `expression`, left to right, replaced by
// what `replace` makes of the match and its groups.
template <class F>
std::string replace_matches(std::string_view text, const re2::RE2& expression, int groups,
                            F&& replace) {
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups) + 1);
  std::string out;
  std::size_t at = 0;
  while (at <= text.size() &&
         expression.Match(text, at, text.size(), re2::RE2::UNANCHORED, match.data(), groups + 1)) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(at, start - at));
    replace(match, out);
    at = start + match[0].size();
    if (match[0].empty()) {  // no pattern here matches empty; stay safe anyway
      if (at < text.size()) out.push_back(text[at]);
      ++at;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Every spelling of the secrets in `text`, each replaced by what
// `replacement` gives for it: first as the bytes stand, then as JSON escapes
// spell them, then as nested JSON does.
std::string replace_known(std::string text, const std::vector<std::string_view>& secrets,
                          TextEnd end, const std::function<std::string(std::size_t)>& replacement) {
  for (const Reading reading : {Reading::AsIs, Reading::Json, Reading::NestedJson}) {
    // Without a backslash every reading is the bytes as they stand.
    if (reading != Reading::AsIs && text.find('\\') == std::string::npos) break;
    const std::vector<SecretSpan> spans = find_secrets(text, secrets, reading, end);
    if (!spans.empty()) text = replace_spans(text, spans, replacement);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool has_name_part(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const std::string_view part : {"auth", "key", "token", "secret", "cookie", "password"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool is_placeholder_value(std::string_view value) {
  const std::string l = ascii_lower(value);
  return l == "na" || l == "unknown" || value.find("****") != std::string_view::npos;
}

void add_unique(std::vector<std::string>& list, std::string_view text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.emplace_back(text);
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// A cookie's value may be echoed without its name: "sid=3; theme=dark" adds
// "3" and "dark" beside the whole text.
void add_cookie_values(RedactionContext& context, std::string_view cookies) {
  while (!cookies.empty()) {
    const std::size_t semicolon = cookies.find(';');
    const std::string_view pair = cookies.substr(0, semicolon);
    cookies =
        semicolon == std::string_view::npos ? std::string_view() : cookies.substr(semicolon + 1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      add_known_credential(context, trim_blanks(pair.substr(equals + 1)));
    }
  }
}

bool is_cookie_name(std::string_view name) {
  return ascii_lower(name).find("cookie") != std::string::npos;
}

// A value written "<scheme> <credentials>" adds its credentials on their
// own as well.
void add_value_credentials(RedactionContext& context, std::string_view value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) {
    add_known_credential(context, value);
    return;
  }
  // A scheme with nothing after it ("Bearer " for an empty key) holds no
  // secret, and its word alone must not vanish from every text.
  const std::size_t rest = value.find_first_not_of(' ', blank);
  if (rest == std::string_view::npos) return;
  add_known_credential(context, value);
  add_known_credential(context, value.substr(rest));
}

void add_secret_values(RedactionContext& context,
                       const std::map<std::string, std::string>& named_values) {
  for (const auto& [name, value] : named_values) {
    if (!has_name_part(name)) continue;
    add_value_credentials(context, value);
    if (is_cookie_name(name)) add_cookie_values(context, value);
  }
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

const re2::RE2& pinned_redaction_expression(PinnedExpression which) {
  switch (which) {
    case PinnedExpression::ProjectKey: {
      static const re2::RE2& expression = compiled(project_key_pattern());
      return expression;
    }
    case PinnedExpression::JsonWebToken: {
      static const re2::RE2& expression = compiled(std::string(kJwtPattern));
      return expression;
    }
    case PinnedExpression::Bearer:
      break;
  }
  static const re2::RE2& expression = compiled(bearer_pattern());
  return expression;
}

void add_known_credential(RedactionContext& context, std::string_view text) {
  add_unique(context.credentials, text);
}

void add_known_project_id(RedactionContext& context, std::string_view text) {
  add_unique(context.project_ids, text);
}

void add_secret_header_values(RedactionContext& context,
                              const std::map<std::string, std::string>& headers) {
  add_secret_values(context, headers);
}

void add_secret_env_values(RedactionContext& context,
                           const std::map<std::string, std::string>& env) {
  add_secret_values(context, env);
}

void add_proxy_credentials(RedactionContext& context, std::string_view proxy_url) {
  const std::optional<UserInfo> info = url_userinfo(proxy_url);
  if (!info || info->password.empty()) return;
  add_known_credential(context, info->user + ":" + info->password);
  add_known_credential(context, info->decoded_user + ":" + info->decoded_password);
  add_known_credential(context, info->password);
  add_known_credential(context, info->decoded_password);
  add_known_credential(context, base64(info->decoded_user + ":" + info->decoded_password));
}

std::string mask_identifier(std::string_view value) {
  const std::u16string units = to_utf16(value);
  if (units.empty()) return "";
  if (units.size() <= 8) return "****";
  const std::u16string_view view(units);
  return from_utf16(view.substr(0, 4)) + "****" + from_utf16(view.substr(view.size() - 4));
}

std::string redact_error_text(std::string_view text, const std::vector<std::string>& credentials,
                              const std::vector<std::string>& project_ids, TextEnd end) {
  std::string out(text);

  std::vector<std::pair<std::size_t, std::string_view>> ids;
  for (const std::string& id : project_ids) {
    if (!id.empty()) ids.emplace_back(to_utf16(id).size(), id);
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Masked as the id it is, whichever spelling it was found in.
  std::vector<std::string_view> distinct;
  for (const auto& [length, id] : ids) {
    if (distinct.empty() || id != distinct.back()) distinct.push_back(id);
  }
  if (!distinct.empty()) {
    out = replace_known(std::move(out), distinct, end,
                        [&](std::size_t index) { return mask_identifier(distinct[index]); });
  }

  out = replace_matches(out, pinned_redaction_expression(PinnedExpression::ProjectKey), 2,
                        [](const auto& match, std::string& to) {
                          if (is_placeholder_value(match[2])) {
                            to.append(match[0]);
                          } else {
                            to.append(match[1]);
                            to += mask_identifier(match[2]);
                          }
                        });

  for (const std::string& known : credentials) {
    if (known.empty()) continue;
    out = replace_known(std::move(out), {known}, end,
                        [](std::size_t) { return std::string(kCredential); });
  }

  const auto credential = [](const auto&, std::string& to) { to += kCredential; };
  out = replace_matches(out, pinned_redaction_expression(PinnedExpression::JsonWebToken), 0,
                        credential);
  out = replace_matches(out, pinned_redaction_expression(PinnedExpression::Bearer), 0, credential);
  return out;
}

}  // namespace qel::http
