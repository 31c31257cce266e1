#include "qel/http/client.hpp"

#include "qel/http/url.hpp"

namespace qel::http {

Result<std::shared_ptr<const Client>> Client::create(ClientOptions options) {
  if (options.proxy) {
    const std::string shown = mask_url_password(*options.proxy);
    auto url = parse_url(*options.proxy);
    if (!url) return fail("invalid proxy URL " + shown + ": " + url.error());
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      return fail("invalid proxy URL " + shown + ": an http or https URL with a host is needed");
    }
  }
  if (options.max_redirects < 0) options.max_redirects = 0;
  return std::shared_ptr<const Client>(std::make_shared<Client>(std::move(options)));
}

}  // namespace qel::http
