// URL reading over curl's URL API, so that what callers check is what curl
// will later send to.
#include "qel/http/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "qel/text/ascii.hpp"

namespace qel::http {
namespace {

// Reads, resolves and masks URLs, mostly through short-lived curl handles that free themselves on
// every return path. Parsing hands the text to curl, takes the parts out as copies, folds scheme
// and host to lower case, and asks curl for the whole URL last so that the text agrees with the
// parts. Credentials are fetched by a separate call, since a parsed URL records only that some
// were present. Masking works on the characters alone, without curl, so it also serves text that
// curl would refuse.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The length of a leading "scheme:" (without the colon), or 0.
std::size_t scheme_length(std::string_view text) {
  // "mailto:x" gives 6, while "1a:x" gives 0 because a scheme must begin with a letter. The cast
  // keeps bytes above 0x7f from reaching the character tests as negative values.
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t at = 1;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++at;
  }
  return at < text.size() && text[at] == ':' ? at : 0;
}

// A part the URL lacks comes back from curl as an error code, so callers read failure as absence
// where the part is optional. The text is copied before `out` frees curl's buffer.
Result<std::string> get_part(CURLU* url, CURLUPart part) {
  CurlText out;
  const CURLUcode code = curl_url_get(url, part, &out.text, 0);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return std::string(out.text);
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const std::size_t scheme_end = scheme_length(text);
  // The colon at `scheme_end` lies inside the text, so the substring start is at most the size and
  // cannot throw, even for "mailto:".
  if (scheme_end > 0 && text.substr(scheme_end + 1, 2) != "//") {
    // No authority: curl's parser refuses these, yet they are URLs whose
    // host is simply absent.
    Url url;
    url.scheme = text::ascii_lowercase(text.substr(0, scheme_end));
    url.text = url.scheme + std::string(text.substr(scheme_end));
    return url;
  }
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string owned(text);
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));

  Url url;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::move(scheme).take_error();
  url.scheme = text::ascii_lowercase(*scheme);
  if (auto host = get_part(handle.get(), CURLUPART_HOST); host && !host->empty()) {
    url.host = text::ascii_lowercase(*host);
    // Writing the folded host back into the handle must come before the whole URL is read out
    // below, or `text` would keep the old spelling.
    if (url.host != *host) {
      curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    CurlText out;
    if (curl_url_get(handle.get(), part, &out.text, 0) == CURLUE_OK) url.has_userinfo = true;
  }
  if (auto port = get_part(handle.get(), CURLUPART_PORT)) {
    url.port = static_cast<uint16_t>(std::stoul(*port));
  }
  auto serialised = get_part(handle.get(), CURLUPART_URL);
  if (!serialised) return std::move(serialised).take_error();
  url.text = std::move(*serialised);
  return url;
}

std::optional<UserInfo> url_userinfo(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  // A part that cannot be had reads as empty; the caller gets each part twice, as written and
  // percent-decoded.
  const auto part = [&](CURLUPart which, unsigned int flags) {
    CurlText out;
    if (curl_url_get(handle.get(), which, &out.text, flags) != CURLUE_OK) return std::string();
    return std::string(out.text);
  };
  UserInfo info{part(CURLUPART_USER, 0), part(CURLUPART_PASSWORD, 0),
                part(CURLUPART_USER, CURLU_URLDECODE), part(CURLUPART_PASSWORD, CURLU_URLDECODE)};
  if (info.user.empty() && info.password.empty()) return std::nullopt;
  return info;
}

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "gopher") return 70;
  return 0;
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string owned_base(base);
  CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  const std::string owned_reference(reference);
  code =
      curl_url_set(handle.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return get_part(handle.get(), CURLUPART_URL);
}

std::string mask_url_password(std::string_view text) {
  const std::size_t authority = text.find("://");
  if (authority == std::string_view::npos) return std::string(text);
  const std::size_t begin = authority + 3;
  std::size_t end = text.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < begin) return std::string(text);
  const std::size_t colon = text.find(':', begin);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace qel::http
