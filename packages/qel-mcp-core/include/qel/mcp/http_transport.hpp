#pragma once
// The Streamable HTTP transport: every message one POST, answered by a JSON
// body or an event stream; the session id of the initialize answer and the
// negotiated protocol version go with every later message, an abandoned
// request is announced with notifications/cancelled, and dropping a
// connection with a session ends it with a DELETE. Redirects are never
// followed.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qel/http/sse.hpp"
#include "qel/mcp/transport.hpp"

namespace qel::http {
class Loop;
class Client;
}  // namespace qel::http

namespace qel::mcp {

struct HttpEndpoint {
  std::string url;
  std::map<std::string, std::string> headers;  // byte order of the names
  uint64_t timeout = 60;
};

// The normalised URL text, or the refusal.
Result<std::string> validate_direct_url(std::string_view text);

class HttpConnection final : public Transport {
 public:
  ~HttpConnection() override;

  Result<Response> request(const Request& request, const CancelFlags& cancel) override;
  Status notify(const Notification& notification, const CancelFlags& cancel) override;
  void set_timeout(uint64_t seconds) override { timeout_ = clamp_timeout(seconds); }
  void set_protocol_version(std::string version) override {
    protocol_version_ = std::move(version);
  }
  bool is_http() const override { return true; }
  void close() override;

  // One message (its "id" may be any JSON value) and its answer; null for
  // a notification.
  Result<Value> exchange(const Value& message, const CancelFlags& cancel);

  const std::optional<std::string>& session_id() const { return session_id_; }

  struct Exchange;

 private:
  friend Result<std::unique_ptr<HttpConnection>> build_http_client(const HttpEndpoint&,
                                                                   std::string agent);
  HttpConnection() = default;
  void send_cancel_notice(const Value& id, const std::string& reason);

  std::shared_ptr<http::Loop> loop_;
  std::shared_ptr<const http::Client> client_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> default_headers_;
  std::string agent_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  uint64_t timeout_ = 60;
};

Result<std::unique_ptr<HttpConnection>> build_http_client(const HttpEndpoint& endpoint,
                                                          std::string agent);

// Splits an event stream into the data of its events; events without data
// are no messages and are skipped.
class SseEventReader {
 public:
  SseEventReader();
  // The events completed by these bytes, or the UTF-8 fault of a line.
  Result<std::vector<std::string>> feed(std::string_view bytes);

 private:
  http::SseSplitter splitter_;
};

}  // namespace qel::mcp
