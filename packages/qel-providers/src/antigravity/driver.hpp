#pragma once
// The task of one Antigravity stream: from the start event to exactly one
// done or error event. It runs on the provider's HTTP loop; every wait
// (project discovery, the response head, each body piece) is raced against
// the host's abort and, until the first success status, a 600-second limit
// measured from the task's creation.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "antigravity/transport.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/http/cancel.hpp"
#include "qel/http/loop.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {

inline constexpr std::string_view kOperationAborted = "This operation was aborted";
inline constexpr std::string_view kPreResponseLimit =
    "Antigravity did not begin a response within the pre-response time limit. Check your "
    "connection and try again later.";
inline constexpr std::string_view kIdleLimit =
    "Antigravity stream stopped sending data before the idle time limit. Try again later.";
inline constexpr std::string_view kInsecureBaseUrl =
    "Antigravity request refused: the base URL must use https (http only on loopback)";

// Shared by the entry and the task: the generate base URL (no trailing
// "/"), the silence allowed before each body piece (none: no limit), the
// client with its identification and endpoints, and the text of a service
// origin setting that cannot be used (the task then fails with it, sending
// nothing).
struct StreamConfig {
  std::string base_url;
  std::optional<std::chrono::milliseconds> idle_limit;
  std::shared_ptr<const AntigravityTransport> transport;
  std::optional<std::string> unusable_setting = std::nullopt;
};

// The limits of the task; seams for tests.
struct DriverTimings {
  std::chrono::milliseconds pre_response{600000};
  std::chrono::milliseconds usage_grace{1000};
};

struct StreamTaskInputs {
  ai::EventSender events;
  StreamConfig config;
  json::Value model;    // the request's model as JSON (null when unwritable)
  json::Value context;  // the conversation as JSON
  json::Value options;  // {"apiKey", "reasoning", "maxTokens", "sessionId"}
  http::CancelToken abort;
  DriverTimings timings;
};

// Starts the task on `loop` and returns at once. `loop` must be the loop
// whose thread may run it; the task owns everything it was given.
void run_stream_task(http::Loop& loop, StreamTaskInputs inputs);

}  // namespace qel::providers::antigravity
