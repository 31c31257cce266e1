#pragma once
// What the session registry needs of a transport: one request or
// notification at a time under the caller's flags, a request time-out, and
// a close that ends the peer.
#include <cstdint>
#include <string>

#include "qel/mcp/control.hpp"
#include "qel/mcp/records.hpp"

namespace qel::mcp {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> request(const Request& request, const CancelFlags& cancel) = 0;
  virtual Status notify(const Notification& notification, const CancelFlags& cancel) = 0;
  // Seconds, already clamped to 1..300 by the caller.
  virtual void set_timeout(uint64_t seconds) = 0;
  // The negotiated protocol version, carried by every later HTTP message.
  virtual void set_protocol_version(std::string) {}
  virtual bool is_http() const = 0;
  // Ends the peer; safe to call any number of times.
  virtual void close() = 0;
};

// The client's answer to a message the server sent: a reply for a request
// (an empty result for "ping", error -32601 otherwise), none for a
// notification.
std::optional<Value> route_incoming(const Value& message);

// The UTF-8 check of incoming lines and events; the error names the first
// bad sequence.
Status check_utf8(std::string_view bytes);

inline constexpr size_t kMessageLimit = 16777216;

}  // namespace qel::mcp
