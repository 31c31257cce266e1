#pragma once
// The one channel between the worker and its engine process: each message is
// one JSON object, sent as its byte length (four bytes, little endian) and
// then its compact text.
//
// Engine to worker: {"host": request} (answered), {"log": entry},
// {"memory": true} once the heap budget refused a block, and last
// {"outcome": value}. Worker to engine: {"start": {"code", "deadlineNs"}}
// first, {"reply": value} or {"error": text} for each host request, and
// {"cancel": true} at most once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode::wire {

// Above any outcome the worker can turn into a result (1 MiB of result,
// 1 MiB of inline content, logs and the call list, all escaped once more).
inline constexpr size_t kMaxFrameBytes = size_t{48} << 20;
inline constexpr size_t kHeaderBytes = 4;

// A host request and its reply follow each other within microseconds, and a
// tool call is several in a row; waking a sleeping thread costs more than
// that on some machines. So the side that waits for the other's answer (the
// engine for a reply, the worker for the next request) looks for it without
// sleeping for this long first.
inline constexpr std::chrono::microseconds kAnswerSpin{100};

std::string encode_frame(const json::Value& message);
// The header of a frame whose text is `length` bytes.
void write_header(char* header, uint32_t length);

// Collects bytes as they arrive and hands out every whole frame.
class FrameReader {
 public:
  void add(std::string_view bytes) { pending_.append(bytes); }
  // The next whole frame's message, none while it is incomplete; an error
  // when the frame is too large or not a JSON object.
  Result<std::optional<json::Value>> next();
  // True when no byte of a frame is held.
  bool empty() const { return pending_.size() == offset_; }

 private:
  std::string pending_;
  size_t offset_ = 0;
};

}  // namespace qel::codemode::wire
