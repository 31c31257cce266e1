#pragma once
// The one channel between the worker and its engine process: each message is
// one frame, a header of five bytes (the length of its text, four bytes little
// endian, then its kind) and the compact JSON text of its value. The kind is
// in the header, so that a reader refuses a frame too large for its kind
// before it holds or parses any of it, and so that no wrapping object takes a
// level of a value's nesting.
//
// Engine to worker: a host request (answered), a log entry, `true` once the
// heap budget refused a block, and last the outcome. Worker to engine: the
// start {"code", "deadlineNs"} first, a reply or an error text for each host
// request, and a cancel (`true`) at most once.
//
// The engine process is where a memory bug of the engine would let native
// code run, so the worker believes nothing of a frame but what its kind's
// limits allow, and the limits are what an honest engine can send.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode::wire {

enum class FrameKind : char {
  // From the engine.
  kHostRequest = 'h',
  kLog = 'l',
  kMemory = 'm',
  kOutcome = 'o',
  // From the worker.
  kStart = 's',
  kReply = 'r',
  kError = 'e',
  kCancel = 'c',
};

inline constexpr size_t kHeaderBytes = 5;
// What each side reads from the channel at once.
inline constexpr size_t kReadBytes = 65536;

// What a reader accepts of one kind: the text's bytes, the values in it
// (each array, object and scalar counts one) and their nesting. A kind whose
// parts are each bounded on their own is handed out as its text, for its
// reader to parse part by part.
struct FrameLimit {
  FrameKind kind;
  size_t bytes;
  size_t values;
  int depth;
  bool read_by_parts = false;
};

// The engine's writer writes a value the script's JSON text held in at most
// a quarter more bytes (a float's exponent has two digits there: 1e-7 is
// 1e-07), and a JSON text of n bytes holds at most n / 2 + 1 values.
inline constexpr size_t kMiB = 1048576;
inline constexpr size_t kWrittenMiB = kMiB + kMiB / 4;
inline constexpr size_t kValuesInMiB = kMiB / 2 + 1;
// A text of n bytes the engine reports takes at most 6 n once escaped
// (a control character is written \u00xx).
inline constexpr size_t kEscaped = 6;

// A request is small but for a start's arguments (1 MiB of the script's
// JSON), its tool name (200 bytes) and the fixed keys: 1.25 MiB + 8 KiB.
// The arguments nest 127 levels inside the request's own object.
inline constexpr FrameLimit kHostRequestLimit{FrameKind::kHostRequest, kWrittenMiB + 8192,
                                              kValuesInMiB + 64, 128};
// A log entry: its level and a text of at most the whole log's 64 KiB.
inline constexpr FrameLimit kLogLimit{FrameKind::kLog, (kEscaped * kMaxLogBytes) + 64, 3, 1};
inline constexpr FrameLimit kMemoryLimit{FrameKind::kMemory, 8, 1, 0};
// The outcome holds at most its result (1 MiB of the script's JSON), its
// native output (a selection of 1 MiB of the script's JSON, or 1 MiB of
// content blocks and 128 reference parts of 128 indices each), 256 log
// entries of 64 KiB of text in all, 128 call entries (a 200-byte name each,
// one 4 KiB error), an error text of 4 KiB and its fixed keys: under 4 MiB,
// to which the reader adds the result ids the host handed out
// (allow_more), which the native output names up to 129 times. Its parts
// are bounded one by one (relay/outcome_read.hpp).
inline constexpr FrameLimit kOutcomeLimit{FrameKind::kOutcome, 4 * kMiB, 0, 128, true};

// The worker's frames, which only the engine reads: the code (64 KiB), a
// host reply (1 MiB, which the runtime key's redaction may lengthen up to
// ten times: every byte of a one-byte key becomes "[redacted]") and a host
// error text (4 KiB and its step).
inline constexpr FrameLimit kStartLimit{FrameKind::kStart, (kEscaped * kMaxCodeBytes) + 256, 3, 1};
inline constexpr FrameLimit kReplyLimit{FrameKind::kReply, 16 * kMiB, kValuesInMiB, 127};
inline constexpr FrameLimit kErrorLimit{FrameKind::kError, 65536, 1, 0};
inline constexpr FrameLimit kCancelLimit{FrameKind::kCancel, 8, 1, 0};

inline constexpr std::array<FrameLimit, 4> kFromEngine = {kHostRequestLimit, kLogLimit,
                                                          kMemoryLimit, kOutcomeLimit};
inline constexpr std::array<FrameLimit, 4> kFromWorker = {kStartLimit, kReplyLimit, kErrorLimit,
                                                          kCancelLimit};

// A host request and its reply follow each other within microseconds, and a
// tool call is several in a row; waking a sleeping thread costs more than
// that on some machines. So the side that waits for the other's answer (the
// engine for a reply, the worker for the next request) looks for it without
// sleeping for this long first.
inline constexpr std::chrono::microseconds kAnswerSpin{100};

std::string encode_frame(FrameKind kind, const json::Value& value);
// The header of a frame of `kind` whose text is `length` bytes.
void write_header(char* header, FrameKind kind, uint32_t length);

struct Frame {
  FrameKind kind;
  json::Value value;
  // The text of a kind read by parts, valid until the reader's next add().
  std::string_view text;
};

// Collects bytes as they arrive and hands out every whole frame. It holds
// at most the largest frame it accepts and one read: consumed bytes are
// dropped as soon as more arrive, and a frame too large for its kind is
// refused from its header.
class FrameReader {
 public:
  explicit FrameReader(std::array<FrameLimit, 4> limits) : limits_(limits) {}

  // Lets frames of `kind` be `bytes` longer than its limit says.
  void allow_more(FrameKind kind, size_t bytes);
  void add(std::string_view bytes);
  // The next whole frame, none while it is incomplete; an error for a kind
  // the reader does not take, a frame beyond its kind's limits, or a text
  // that is not JSON (a kind read by parts is not parsed here).
  Result<std::optional<Frame>> next();
  // True when no byte of a frame is held.
  bool empty() const { return pending_.size() == offset_; }

 private:
  const FrameLimit* limit_of(char kind) const;
  void compact();

  std::array<FrameLimit, 4> limits_;
  std::string pending_;
  size_t offset_ = 0;
};

}  // namespace qel::codemode::wire
