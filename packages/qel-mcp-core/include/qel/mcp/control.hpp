#pragma once
// Cancellation and deadlines of every wait the MCP client makes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::mcp {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kCancelledText = "MCP request cancelled";

// A tool call's flag, and under a registry entry that entry's closed flag
// as well; cancelled when either is set. Both are read without locks.
struct CancelFlags {
  SharedFlag call;
  SharedFlag second;  // may be null

  static CancelFlags fresh();
  bool cancelled() const { return (call && call->load()) || (second && second->load()); }
};

// "MCP request cancelled" when cancelled, success otherwise.
Status check_cancel_flags(const CancelFlags& flags);

// One bounded wait: a deadline of 1 to 300 seconds and the caller's flags.
class RequestControl {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 becomes 1, anything above 300 becomes 300.
  RequestControl(uint64_t timeout_seconds, std::string method, CancelFlags cancel);

  // Cancellation first, then the deadline.
  Status check() const;
  std::string timeout_text() const;
  // The time left, and the slice a waiting caller sleeps before it checks
  // again (at most 10 ms).
  Clock::duration time_left() const;
  std::chrono::milliseconds slice() const;

  uint64_t seconds() const { return seconds_; }
  const std::string& method() const { return method_; }
  const CancelFlags& cancel() const { return cancel_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  std::string method_;
  uint64_t seconds_;
  Clock::time_point deadline_;
  CancelFlags cancel_;
};

uint64_t clamp_timeout(uint64_t seconds);

// The member's text when it is a JSON string; else "missing string
// parameter `name`".
Result<std::string> string_param(const json::Value& object, std::string_view name);

}  // namespace qel::mcp
