#pragma once
// One streamed answer as it is assembled: the partial assistant message and
// the open blocks, the handling of each response chunk (content events,
// finish, usage and cost, stream errors, the answer's bounds).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "antigravity/chunk_text.hpp"
#include "qel/ai/delta_coalescing.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/partial_message.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

struct AntigravityStreamState {
  std::optional<std::size_t> text_block;      // index in the message of the open text block
  std::optional<std::size_t> thinking_block;  // the same for a thinking block
  std::optional<std::string> finish_reason;   // set once the answer finished
  json::Value model;                          // the request's model
  std::optional<json::Value> pending_signature;
  // The partial assistant message, which every event carries a snapshot of;
  // it also keeps the count of the answer's content against its bounds.
  ai::PartialBuilder message;
  // The message's usage as map_usage left it, in JavaScript numbers, which
  // the next usage chunk reads back. It is read into `message` when an
  // event next needs it.
  json::Value usage;
  bool usage_changed = false;
  // Text or thinking of the open block received and not yet sent as a
  // delta, held by the rules of qel/ai/delta_coalescing.hpp; the block
  // itself is always whole.
  std::string held;
  std::size_t held_bytes = 0;  // its bytes as a delta's JSON text
  bool held_first = false;     // the block's first delta is held
  bool delta_sent = false;     // the open block's first delta went out
  ai::SteadyTime last_flush;
  // The block of the last event, when that was a text delta: the next one
  // of the same block may go out compact.
  std::optional<std::size_t> last_text_delta;
  ai::EventBudget budget;
  // When the piece of the body being read came; the driver sets it once a
  // piece.
  ai::SteadyTime now;
  // Set when the message the model's names make cannot be read as a record:
  // no event can carry it, and every attempt fails with this text.
  std::optional<std::string> unreadable;
};

// A snapshot of the message for an event; fails when its usage does not
// read as the record's counts, or the message cannot be read at all.
Result<ai::PartialMessage> snapshot_of(AntigravityStreamState& state);

// Reads the usage into the message when it changed; fails as snapshot_of.
Status sync_usage(AntigravityStreamState& state);

// The state of a new answer: an empty message for the model (its "api",
// "provider" and "id", null where missing) stamped with `timestamp_ms`.
AntigravityStreamState partial_message(const json::Value& model, int64_t timestamp_ms);

// Copies the latest token counts of `metadata` (absent: a null pointer) into
// the message's `usage` object and prices them with the model's rates and
// tiers. False when `metadata` brings nothing (absent or not truthy).
bool map_usage(const json::Value& model, json::Value& usage, const json::Value* metadata);

// The text that a chunk's "error" or blocking "promptFeedback" ends the
// stream with, or none.
std::optional<std::string> stream_error_message(const json::Value& chunk);

enum class ChunkOutcome {
  Continue,    // read the next chunk
  AwaitUsage,  // finished; the usage may still follow
  Done,        // finished with its usage
};

// Applies one chunk to the state and emits its events in order. A part that
// would take the answer past its bounds (ai::kMaxResponseContentBytes of
// text, thinking and tool calls, ai::kMaxResponseBlocks blocks) is not
// applied: the chunk fails with the bound's text. The chunk is taken so that
// long tool-call arguments move into the answer.
Result<ChunkOutcome> handle_response_chunk(AntigravityStreamState& state, json::Value chunk,
                                           ai::EventSender& events);

// Applies one "data:" value: read off its text where the text reader takes
// it, else from its tree (its "response" when that is an object or array).
// None for a value that is no JSON text, which the stream skips;
// `read_off_text`, when given, tells which reader took it.
std::optional<Result<ChunkOutcome>> handle_data_line(AntigravityStreamState& state,
                                                     ChunkReading& reading, std::string_view data,
                                                     ai::EventSender& events,
                                                     bool* read_off_text = nullptr);

// Each sends what the block still holds as its last delta, then its end;
// both fail with ai::kEventBudgetExceeded where the budget cannot carry them.
Status close_text_block(AntigravityStreamState& state, ai::EventSender& events);
Status close_thinking_block(AntigravityStreamState& state, ai::EventSender& events);

// Offers the held delta: it goes out when it is due at the state's `now`
// (or at once, without `if_due`) and the budget affords it beside what the
// open block still needs.
Status offer_held(AntigravityStreamState& state, ai::EventSender& events, bool if_due);
// When the held delta falls due by time, if anything is held.
std::optional<ai::SteadyTime> held_due(const AntigravityStreamState& state);

}  // namespace qel::providers::antigravity
