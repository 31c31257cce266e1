#pragma once
// The session's run statistics, and how host events and the F8 key change
// them. Every function here runs under the statistics lock held by its
// caller and never talks to the host.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "qel/json/fwd.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::stats {

using Instant = std::chrono::steady_clock::time_point;

enum class TriState { Unknown, No, Yes };
enum class Shown { Unknown, Hidden, Shown };

struct TokenSample {
  Instant at;
  uint64_t tokens = 0;
};

struct RunStats {
  uint64_t rounds = 0;
  uint64_t steps = 0;
  uint64_t tools = 0;
  uint64_t errors = 0;
  std::optional<double> cost;
  std::optional<double> ttft;     // seconds
  std::optional<double> latency;  // seconds
  std::optional<double> speed;    // output tokens per second
  std::deque<TokenSample> token_window;
  std::optional<Instant> request_start;
  std::optional<Instant> first_token_at;  // only while request_start is set
  bool monitor_on = false;
  Shown shown_state = Shown::Unknown;
  TriState highlight_support = TriState::Unknown;
  TriState pricing = TriState::Unknown;
  std::optional<std::string> last_update_text;  // none: the footer is not registered
};

// The elapsed time from `from` to `to` in seconds; zero when `to` is earlier.
double seconds_between(Instant from, Instant to);

// Applies one session-start, step, round, message or tool-execution event;
// other kinds change nothing. `payload` is the event's parsed text (null
// when none).
void update_run_stats(RunStats& stats, abi::EventKind kind, const json::Value& payload,
                      Instant now);

// 3 when the key event is F8 without modifiers (a press flips monitor_on),
// else 0.
uint32_t match_monitor_key(RunStats& stats, const json::Value& payload);

}  // namespace qel::stats
