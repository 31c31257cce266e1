#pragma once
// A client: the settings every request made through it shares. It is
// immutable, so one client may serve any number of requests on any number of
// loops at once. Connections are pooled by the loop that runs the requests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qel/result.hpp"

namespace qel::http {

struct ClientOptions {
  // The proxy every request goes through, decided by the caller from its own
  // rules: an "http://" or "https://" URL, or none. None is final: the
  // requests go direct and the environment's proxy variables are never read.
  std::optional<std::string> proxy;
  // Redirects followed per request; 0 hands a redirect response back as it
  // is. A request may override it.
  int max_redirects = 10;
  // An idle pooled connection is closed after this long; 0 or below: never.
  std::chrono::milliseconds idle_connection_timeout{300000};
};

class Client {
 public:
  // Fails when the proxy URL cannot be used ("invalid proxy URL ...", its
  // password masked).
  static Result<std::shared_ptr<const Client>> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  explicit Client(ClientOptions options) : options_(std::move(options)) {}

 private:
  ClientOptions options_;
};

}  // namespace qel::http
