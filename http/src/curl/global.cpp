#include "curl/global.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace qel::http {

Status ensure_curl_global() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK)
    return fail(std::string("curl could not start: ") + curl_easy_strerror(code));
  return ok_status();
}

}  // namespace qel::http
