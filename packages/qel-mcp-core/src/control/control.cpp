/*
 * Bounds how long one MCP request may run and lets it be cancelled. A RequestControl fixes its
 * deadline when built; a waiting caller alternates check with waits no longer than slice, so a set
 * flag is noticed soon.
 */
#include "qel/mcp/control.hpp"

#include <algorithm>

#include "qel/json/value.hpp"

namespace qel::mcp {

CancelFlags CancelFlags::fresh() {
  return CancelFlags{std::make_shared<std::atomic<bool>>(false), nullptr};
}

Status check_cancel_flags(const CancelFlags& flags) {
  if (flags.cancelled()) return fail(std::string(kCancelledText));
  return ok_status();
}

uint64_t clamp_timeout(uint64_t seconds) {
  // 0 becomes 1 and 1000 becomes 300.
  return std::clamp<uint64_t>(seconds, 1, 300);
}

RequestControl::RequestControl(uint64_t timeout_seconds, std::string method, CancelFlags cancel)
    : method_(std::move(method)),
      seconds_(clamp_timeout(timeout_seconds)),
      deadline_(Clock::now() + std::chrono::seconds(seconds_)),
      cancel_(std::move(cancel)) {}

std::string RequestControl::timeout_text() const {
  return "MCP request " + method_ + " timed out after " + std::to_string(seconds_) + " seconds";
}

Status RequestControl::check() const {
  // Cancellation is tested first and wins when the deadline has passed too.
  if (cancel_.cancelled()) return fail(std::string(kCancelledText));
  if (Clock::now() >= deadline_) return fail(timeout_text());
  return ok_status();
}

RequestControl::Clock::duration RequestControl::time_left() const {
  const auto now = Clock::now();
  return now >= deadline_ ? Clock::duration::zero() : deadline_ - now;
}

std::chrono::milliseconds RequestControl::slice() const {
  // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait: it gives 1 ms, while 250 ms
  // left gives 10.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(time_left());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(10));
}

Result<std::string> string_param(const json::Value& object, std::string_view name) {
  if (object.is_object()) {
    auto found = object.find(std::string(name));
    if (found != object.end() && found->is_string()) return found->get<std::string>();
  }
  return fail("missing string parameter `" + std::string(name) + "`");
}

}  // namespace qel::mcp
