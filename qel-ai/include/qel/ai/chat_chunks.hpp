#pragma once
// Chat-completions chunks into assistant-message events: text and thinking
// with coalesced deltas, tool calls assembled from indexed fragments, usage
// with its cost, and the stop reason. One state per stream, owned by its
// stream task.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qel/ai/delta_coalescing.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/message.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/partial_message.hpp"
#include "qel/json/json.hpp"
#include "qel/json/pull.hpp"

namespace qel::ai {

enum class FinishReason { None, Stop, Length, ToolUse };

struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;  // the raw fragments, concatenated
  std::size_t contentIndex = 0;
  // Fragments received, not yet sent as a delta; the block in the message
  // is brought up to date (and the arguments read) only when one goes out.
  std::string pending;
  bool stale = false;  // the block lags behind the texts above
  SteadyTime lastDelta;
};

struct ChatStreamState {
  PartialBuilder message;  // every event carries a snapshot of it
  bool textOpen = false;
  std::size_t textIndex = 0;
  bool thinkingOpen = false;
  std::size_t thinkingIndex = 0;
  std::string textBuffer;  // received, not yet sent as a delta
  std::string thinkingBuffer;
  SteadyTime lastFlush;  // of the last text or thinking delta
  SteadyTime thinkingLastDelta;
  std::map<uint64_t, ToolCallAccumulator> toolCalls;  // by the chunks' index
  // How many of them are stale: content of another kind looks at them
  // only when there is one.
  std::size_t staleToolCalls = 0;
  // No later than the first moment a held delta falls due by time; the
  // stream task's timer sends it then, as a pause of the server would
  // otherwise hold it until the next piece. Early is harmless: the timer
  // then only looks again.
  std::optional<SteadyTime> heldDue;
  FinishReason finishReason = FinishReason::None;
  std::optional<std::string> providerError;
  // Set when a chunk would pass a response limit; nothing of that chunk is
  // applied from the piece that would pass it on.
  std::optional<std::string> limitError;
  bool startEmitted = false;
};

ChatStreamState new_chat_stream_state(const Model& model,
                                      SteadyTime now = std::chrono::steady_clock::now());
// Pushes the start event the first time only.
void emit_start(ChatStreamState& state, EventSender& sender);
// What the stream takes from one chunk: the string values it reads (a value
// of another type counts as absent), and, from a tree only, the non-null
// usage that applies and the tool-call array.
struct ChatChunkFields {
  std::optional<std::string> id;
  std::optional<std::string> model;
  const json::Value* usage = nullptr;
  bool hasChoice = false;  // "choices" is an array with a first element
  std::optional<std::string> content;
  // The first of "reasoning_content", "reasoning", "reasoning_text" that is
  // present, when it holds a string.
  std::optional<std::string> reasoning;
  const json::Value* toolCalls = nullptr;
  std::optional<std::string> finishReason;
};

// The fields of a chunk's text, into a fresh `out`, read straight from the
// text without its tree. False when the text is no JSON, holds "error",
// usage or tool calls, or repeats a key the stream reads: the tree then
// decides (and words the fault).
bool read_chat_chunk_text(json::PullReader& reader, std::string_view text, ChatChunkFields& out);
// Applies the fields as `parse_chat_chunk` applies a chunk. `now` is read
// once per piece of the body: the chunks of one piece came together.
void apply_chat_chunk(ChatStreamState& state, EventSender& sender, const ChatChunkFields& chunk,
                      SteadyTime now);

// Applies one chunk; a piece of the wrong shape counts as absent. Stops at a
// piece that would pass a response limit and sets `limitError`; the caller
// ends the stream with it.
void parse_chat_chunk(ChatStreamState& state, EventSender& sender, const json::Value& chunk,
                      SteadyTime now);
void flush_text_delta(ChatStreamState& state, EventSender& sender,
                      SteadyTime now = std::chrono::steady_clock::now());
void flush_thinking_delta(ChatStreamState& state, EventSender& sender,
                          SteadyTime now = std::chrono::steady_clock::now());
// Brings the tool call's block up to date and sends its pending fragments.
void flush_tool_call_delta(ChatStreamState& state, EventSender& sender,
                           ToolCallAccumulator& accumulator, SteadyTime now);
// The held deltas whose 40 ms have passed at `now`, as if a piece had come
// then; `heldDue` afterwards tells when the next one falls due.
void flush_due_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now);
// Every pending delta of every kind, before the stream ends.
void flush_pending_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now);
Usage map_chat_usage(const json::Value& usage);
// The cost of the usage at the model's rates (or the tier that applies).
UsageCost compute_usage_cost(const ModelCost& cost, const Usage& usage);
// Closes the open blocks and pushes done or error. Called once.
void finish_chat_stream(ChatStreamState& state, EventSender& sender, const Model& model);

}  // namespace qel::ai
