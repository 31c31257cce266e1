#pragma once
// When streamed content goes out, and what the events of one answer may
// cost the host.
//
// Every event but a compact text delta carries the whole message in its host
// form, so what a fast or steady server sends could otherwise come back to
// the host many times over. One budget per answer bounds the event bytes:
// 16 for each byte the server sent, and 1 MiB. Block starts and ends cannot
// wait; they draw on it, and a stream whose structure alone passes it ends
// with kEventBudgetExceeded. Deltas can wait: content received is held, and
// all that is held goes out in one flush when it is due and the budget
// affords it (half of it at most goes to deltas, and what the open blocks'
// ends will need is kept back). A flush is due when its deltas would all be
// compact text deltas of 64 bytes (or at once, where the stream sends those
// as they come), when a block's first delta waits, when the held bytes pass
// an eighth of the message, or 40 ms after the last flush. Nothing is lost:
// a held delta that never finds room still reaches the host in the block's
// end event and the final message.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace qel::ai {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kFlushBytes = 64;
inline constexpr std::chrono::milliseconds kFlushInterval{40};
inline constexpr std::size_t kFullFormShare = 8;

inline constexpr std::size_t kEventBytesPerSseByte = 16;
inline constexpr std::size_t kEventBytesAllowance = std::size_t{1} << 20;
inline constexpr std::string_view kEventBudgetExceeded =
    "provider response needs more event bytes than 16 for each byte received and 1 MiB";

// The key names and numbers of an event beside what it carries.
inline constexpr std::size_t kEventFrameBytes = 96;

// An event that carries the whole message, `message_bytes` of JSON, and
// `own_bytes` of its own (its delta, its block's text, its tool call).
[[nodiscard]] constexpr std::size_t full_event_bytes(std::size_t message_bytes,
                                                     std::size_t own_bytes) {
  return message_bytes + own_bytes + kEventFrameBytes;
}

// A compact text delta of `delta_bytes` of JSON.
[[nodiscard]] constexpr std::size_t compact_event_bytes(std::size_t delta_bytes) {
  return delta_bytes + kEventFrameBytes;
}

class EventBudget {
 public:
  // Bytes of the server's answer: each lets 16 more bytes of events go out.
  void receive(std::size_t bytes) { received_ += bytes; }
  [[nodiscard]] std::size_t allowed() const {
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    if (received_ > (kMax - kEventBytesAllowance) / kEventBytesPerSseByte) return kMax;
    return received_ * kEventBytesPerSseByte + kEventBytesAllowance;
  }
  [[nodiscard]] std::size_t spent() const { return spent_; }

  // Whether held deltas of `cost` may go out with `reserve` kept for the
  // events that cannot wait; `final` lifts the deltas' share, as nothing
  // follows them but those events.
  [[nodiscard]] bool affords_held(std::size_t cost, std::size_t reserve, bool final = false) const {
    const std::size_t room = allowed();
    if (spent_ > room || cost > room - spent_ || reserve > room - spent_ - cost) return false;
    return final || held_ + cost <= room / 2;
  }
  void spend_held(std::size_t cost) {
    spent_ += cost;
    held_ += cost;
  }
  // An event that cannot wait; false, with nothing spent, when it does not
  // fit: the stream then ends with kEventBudgetExceeded.
  [[nodiscard]] bool spend_required(std::size_t cost) {
    const std::size_t room = allowed();
    if (spent_ > room || cost > room - spent_) return false;
    spent_ += cost;
    return true;
  }

 private:
  std::size_t received_ = 0;
  std::size_t spent_ = 0;
  std::size_t held_ = 0;  // of it, by deltas
};

// What decides whether held content is due.
struct HeldContent {
  std::size_t bytes = 0;          // received and held, every block together
  std::size_t message_bytes = 0;  // the message's content so far
  bool compact_only = false;      // every held delta would go out compact
  bool compact_at_once = false;   // the stream sends compact deltas as they come
  bool first_of_block = false;    // a block's first delta is held
  SteadyTime last;                // of the last flush
};

[[nodiscard]] inline bool held_content_due(const HeldContent& held, SteadyTime now) {
  if (held.bytes == 0) return false;
  if (now - held.last >= kFlushInterval) return true;
  if (held.compact_only) return held.compact_at_once || held.bytes >= kFlushBytes;
  return held.first_of_block ||
         held.bytes > std::max(kFlushBytes - 1, held.message_bytes / kFullFormShare);
}

}  // namespace qel::ai
