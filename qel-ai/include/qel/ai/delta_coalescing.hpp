#pragma once
// When a streamed delta goes out. A delta waits until its buffer holds 64
// bytes or 40 ms have passed since the last one; content of another kind
// and the end of the answer send it at once. Thinking and tool-call deltas
// carry the whole message in their host form, so theirs wait also until
// the buffer passes an eighth of the message: the bytes they make stay a
// bounded multiple of the answer's, while a live stream still shows
// progress every 40 ms.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace qel::ai {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kFlushBytes = 64;
inline constexpr std::chrono::milliseconds kFlushInterval{40};
inline constexpr std::size_t kFullFormShare = 8;

// For a delta whose host form carries the whole message, `message_bytes`
// being the message's content so far.
[[nodiscard]] inline bool full_form_delta_due(std::size_t pending, std::size_t message_bytes,
                                              SteadyTime last, SteadyTime now) {
  return pending > std::max(kFlushBytes - 1, message_bytes / kFullFormShare) ||
         now - last >= kFlushInterval;
}

}  // namespace qel::ai
