#pragma once
// One streamed answer as it is assembled: the partial assistant message and
// the open blocks, the handling of each response chunk (content events,
// finish, usage and cost, stream errors), and the JavaScript value tests the
// chunk reading follows.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/ai/event_stream.hpp"
#include "qel/ai/partial_message.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

struct AntigravityStreamState {
  std::optional<std::size_t> text_block;      // index in output.content of the open text block
  std::optional<std::size_t> thinking_block;  // the same for a thinking block
  std::optional<std::string> finish_reason;   // set once the answer finished
  json::Value output;                         // the partial assistant message
  json::Value model;                          // the request's model
  std::optional<json::Value> pending_signature;
  // The same message as a record, which the events carry: its head is read
  // again from `output` only when that changed, its blocks when they open or
  // change shape, and a growing block's text is appended to it as it comes.
  ai::PartialBuilder typed;
  json::Value typed_head;  // the head `typed` was last read from
};

// A snapshot of the message for an event; fails when the message does not
// read as a record.
Result<ai::PartialMessage> typed_snapshot(AntigravityStreamState& state);

// The state of a new answer: an empty message for the model (its "api",
// "provider" and "id", null where missing) stamped with `timestamp_ms`.
AntigravityStreamState partial_message(const json::Value& model, int64_t timestamp_ms);

// Truthiness by JavaScript's rules: null, false, a number equal to zero and
// the empty string are false; everything else, every array and object, true.
bool js_truthy(const json::Value& value);
// False only for the string "toolUse".
bool is_not_tool_use(const json::Value& value);

// Copies the latest token counts of `usage` (absent: a null pointer) into
// output.usage and prices them with the model's rates and tiers.
void map_usage(const json::Value& model, json::Value& output, const json::Value* usage);

// The text that a chunk's "error" or blocking "promptFeedback" ends the
// stream with, or none.
std::optional<std::string> stream_error_message(const json::Value& chunk);

enum class ChunkOutcome {
  Continue,    // read the next chunk
  AwaitUsage,  // finished; the usage may still follow
  Done,        // finished with its usage
};

// Applies one chunk to the state and emits its events in order.
Result<ChunkOutcome> handle_response_chunk(AntigravityStreamState& state, const json::Value& chunk,
                                           ai::EventSender& events);

Status close_text_block(AntigravityStreamState& state, ai::EventSender& events);
Status close_thinking_block(AntigravityStreamState& state, ai::EventSender& events);

}  // namespace qel::providers::antigravity
