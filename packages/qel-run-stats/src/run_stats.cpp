/*
 * Folds host events into one record of counts, timings, tokens and cost. A step start opens a
 * request, the first non-empty delta fixes its ttft, and the assistant's message end closes it and
 * yields latency, speed, tokens and cost. request_start ties these together: deltas and message
 * ends that find it unset are ignored, so a second end for the same request counts nothing. Time
 * comes in as an argument, and the key matcher touches just monitor_on.
 */
#include "run_stats.hpp"

#include <cmath>
#include <limits>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::stats {

namespace {

using json::Value;

// A missing member or one of another type compares unequal, so lookup results can be passed in
// unchecked.
bool is_string(const Value* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Token sums stop at the largest count rather than wrap round to a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing with the room left above a avoids computing a sum that could already have wrapped.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

void step_begins(RunStats& stats, const Value& payload, Instant now) {
  ++stats.steps;
  const Value* available = json::find_member(payload, "pricingAvailable");
  if (available != nullptr && available->is_boolean()) {
    stats.pricing = available->get<bool>() ? TriState::Yes : TriState::No;
    // A priced session starts at zero, so the footer shows "$0.000" rather than a dash; a cost
    // already summed is kept.
    if (available->get<bool>() && !stats.cost) stats.cost = 0.0;
  } else {
    // Each step decides pricing anew; without a clear answer, add_cost settles it from the
    // reported amount.
    stats.pricing = TriState::Unknown;
  }
  stats.request_start = now;
  // A leftover first token would make message_update return early, and the new request would get
  // no ttft.
  stats.first_token_at.reset();
}

void message_update(RunStats& stats, const Value& payload, Instant now) {
  if (stats.first_token_at) return;
  const Value* wrapped = json::find_member(payload, "assistantMessageEvent");
  // The event may be wrapped or be the payload itself; both shapes are read the same way.
  const Value& event = wrapped != nullptr ? *wrapped : payload;
  const Value* type = json::find_member(event, "type");
  if (!is_string(type, "text_delta") && !is_string(type, "thinking_delta") &&
      !is_string(type, "toolcall_delta")) {
    return;
  }
  const Value* delta = json::find_member(event, "delta");
  // An empty delta carries no output yet, so it must not end the wait.
  if (delta == nullptr || !delta->is_string() || delta->get_ref<const std::string&>().empty()) {
    return;
  }
  if (!stats.request_start) return;
  stats.first_token_at = now;
  stats.ttft = seconds_between(*stats.request_start, now);
}

void add_cost(RunStats& stats, const Value& usage) {
  const Value* cost = json::find_member(usage, "cost");
  const Value* total = cost != nullptr ? json::find_member(*cost, "total") : nullptr;
  if (total == nullptr || !total->is_number()) return;
  double c = total->get<double>();
  if (!std::isfinite(c) || c < 0) return;
  if (c == 0) c = 0.0;  // minus zero counts as zero
  // With pricing unknown, a positive amount proves that the model is priced, while zero proves
  // nothing: 0 is ignored, then 0.02 makes the cost 0.02 and pricing Yes. After an explicit No,
  // amounts are not added.
  const bool adds = stats.pricing == TriState::Yes || (stats.pricing == TriState::Unknown && c > 0);
  if (!adds) return;
  stats.cost = stats.cost.value_or(0.0) + c;
  stats.pricing = TriState::Yes;
}

void message_ends(RunStats& stats, const Value& payload, Instant now) {
  const Value* role = json::find_member(payload, "role");
  if (role == nullptr) role = json::find_member(payload, "kind");
  // Messages of other roles leave the request open, so its latency still runs to the assistant's
  // own end.
  if (!is_string(role, "assistant") || !stats.request_start) return;
  const Instant start = *stats.request_start;
  stats.request_start.reset();
  const double latency = seconds_between(start, now);
  stats.latency = latency;
  const Value* stop = json::find_member(payload, "stopReason");
  // Counted before usage is looked at, since a failed message may come without it.
  if (is_string(stop, "aborted") || is_string(stop, "error")) ++stats.errors;
  const Value* usage = json::find_member(payload, "usage");
  // Without usage the latency is still updated, but speed, cost and the token window keep their
  // earlier values.
  if (usage == nullptr) {
    stats.first_token_at.reset();
    return;
  }
  const uint64_t input = json::unsigned_member(*usage, "input").value_or(0);
  // Kept optional because a missing count leaves the last speed standing, while a reported 0 sets
  // it to 0.
  const auto output = json::unsigned_member(*usage, "output");
  const uint64_t cache_read = json::unsigned_member(*usage, "cacheRead").value_or(0);
  const uint64_t cache_write = json::unsigned_member(*usage, "cacheWrite").value_or(0);
  add_cost(stats, *usage);
  // The reported total wins; otherwise the parts are added, so input 100, output 20 and cache read
  // 300 give 420.
  const uint64_t tokens = json::unsigned_member(*usage, "totalTokens")
                              .value_or(saturating_add(saturating_add(input, output.value_or(0)),
                                                       saturating_add(cache_read, cache_write)));
  stats.token_window.push_back({now, tokens});
  // Latency includes the wait for the first token: 120 tokens in 3 seconds give 40. A zero latency
  // would divide by zero.
  if (latency > 0 && output) stats.speed = static_cast<double>(*output) / latency;
  stats.first_token_at.reset();
}

}  // namespace

double seconds_between(Instant from, Instant to) {
  if (to <= from) return 0.0;
  const auto elapsed = to - from;
  // Whole seconds and the remainder are converted separately: 2.5 seconds is 2 plus 500000000 /
  // 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

void update_run_stats(RunStats& stats, abi::EventKind kind, const Value& payload, Instant now) {
  switch (kind) {
    case abi::EventKind::SessionStart: {
      const bool monitor_on = stats.monitor_on;
      // Also clears what the host had accepted, so the next render registers the footer again;
      // just the user's on/off choice survives.
      stats = RunStats{};
      stats.monitor_on = monitor_on;
      break;
    }
    case abi::EventKind::StepStart:
      step_begins(stats, payload, now);
      break;
    case abi::EventKind::RoundStart:
      ++stats.rounds;
      break;
    case abi::EventKind::RoundEnd:
      // A request still open is dropped without a latency, which also ends the waiting time in the
      // footer.
      stats.request_start.reset();
      stats.first_token_at.reset();
      break;
    case abi::EventKind::MessageUpdate:
      message_update(stats, payload, now);
      break;
    case abi::EventKind::MessageEnd:
      message_ends(stats, payload, now);
      break;
    case abi::EventKind::ToolExecution:
      ++stats.tools;
      break;
    default:
      break;
  }
}

uint32_t match_monitor_key(RunStats& stats, const Value& payload) {
  if (!is_string(json::find_member(payload, "type"), "key")) return 0;
  if (!is_string(json::find_member(payload, "key"), "f8")) return 0;
  for (const char* modifier : {"ctrl", "alt", "shift"}) {
    const Value* held = json::find_member(payload, modifier);
    // A modifier counts as held just when it is the boolean true; missing or other values do not
    // block the key.
    if (held != nullptr && held->is_boolean() && held->get<bool>()) return 0;
  }
  const Value* kind = json::find_member(payload, "kind");
  if (is_string(kind, "press")) {
    stats.monitor_on = !stats.monitor_on;
    return 3;
  }
  // Repeats and releases get the same answer as the press but do not flip, so holding F8 switches
  // once.
  if (is_string(kind, "repeat") || is_string(kind, "release")) return 3;
  return 0;
}

}  // namespace qel::stats
