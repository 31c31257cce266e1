#pragma once
// When streamed content goes out, and what the events of one answer may
// cost the host.
//
// Every event but a compact text delta carries the whole message in its host
// form, so what a fast or steady server sends could otherwise come back to
// the host many times over. One budget per answer bounds the event bytes:
// 16 for each byte the server sent, and 64 MiB. The allowance is sized so
// that an ordinary answer never meets the budget: a few dozen parallel tool
// calls after a long text cost about blocks x message in starts and ends
// alone, far more than their bytes on the wire. Block starts and ends cannot
// wait; they draw on the budget, and a stream whose structure alone passes it
// ends with kEventBudgetExceeded. Deltas can wait: content received is held,
// and all that is held goes out in one flush when it is due and the budget
// affords it beside what the open blocks will still need (structure_reserve).
// A flush is due when its deltas would all be compact text deltas of 64
// bytes (or at once, where the stream sends those as they come), when a
// block's first delta waits, when the held bytes pass an eighth of the
// message, or 40 ms after the last flush. Nothing is lost: what a block
// still holds when it closes goes out as its last delta before its end. The
// reserve keeps room for that delta as for the end; where even so the two
// do not fit, the stream ends with kEventBudgetExceeded, as for a start.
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
inline constexpr std::size_t kEventBytesAllowance = std::size_t{64} << 20;
inline constexpr std::string_view kEventBudgetExceeded =
    "provider response needs more event bytes than 16 for each byte received and 64 MiB";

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

// The JSON text a block's empty shape takes, at most, and the start event
// that carries it.
inline constexpr std::size_t kShapeBytes = 64;
[[nodiscard]] constexpr std::size_t start_event_bytes(std::size_t message_bytes) {
  return full_event_bytes(message_bytes + kShapeBytes + 1, kShapeBytes);
}

// What the events that cannot wait may still need once held deltas went
// out, with the message at `message_bytes`: each of the `open_blocks` a
// last delta and its end, each carrying the message (their own texts come
// to at most three times it: a block's content, a tool call's twice, and
// what its last delta holds), and the start of one more block.
[[nodiscard]] constexpr std::size_t structure_reserve(std::size_t open_blocks,
                                                      std::size_t message_bytes) {
  return 2 * open_blocks * full_event_bytes(message_bytes, 0) + 3 * message_bytes +
         start_event_bytes(message_bytes);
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

  // Whether events of `cost` fit with `reserve` still kept for the events
  // that cannot wait.
  [[nodiscard]] bool affords(std::size_t cost, std::size_t reserve = 0) const {
    const std::size_t room = allowed();
    return spent_ <= room && cost <= room - spent_ && reserve <= room - spent_ - cost;
  }
  void spend(std::size_t cost) { spent_ += cost; }
  // An event that cannot wait; false, with nothing spent, when it does not
  // fit: the stream then ends with kEventBudgetExceeded.
  [[nodiscard]] bool spend_required(std::size_t cost) {
    if (!affords(cost)) return false;
    spent_ += cost;
    return true;
  }

 private:
  std::size_t received_ = 0;
  std::size_t spent_ = 0;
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
