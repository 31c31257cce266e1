#pragma once
// Chat-completions chunks into assistant-message events: text and thinking
// with coalesced deltas, tool calls assembled from indexed fragments, usage
// with its cost, and the stop reason. One state per stream, owned by its
// stream task.
#include <chrono>
#include <cstdint>
#include <forward_list>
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
  // is brought up to date (and the arguments read) only when they go out.
  std::string pending;
  bool stale = false;      // the block lags behind the texts above
  bool deltaSent = false;  // its first delta went out
  std::size_t growth = 0;  // what bringing the block up to date may add to the message
};

struct ChatStreamState {
  PartialBuilder message;  // every event carries a snapshot of it
  bool textOpen = false;
  std::size_t textIndex = 0;
  bool thinkingOpen = false;
  std::size_t thinkingIndex = 0;
  // The bytes at the end of the text and thinking blocks' texts received
  // and not yet sent as a delta: the message holds them already.
  std::size_t textHeld = 0;
  std::size_t thinkingHeld = 0;
  bool thinkingDeltaSent = false;
  std::map<uint64_t, ToolCallAccumulator> toolCalls;  // by the chunks' index
  std::size_t staleToolCalls = 0;
  // What is held, every kind together (qel/ai/delta_coalescing.hpp): its
  // bytes, the bytes its deltas' texts take in JSON, the blocks whose
  // first delta waits, the tool calls with fragments held (counted, as a
  // piece may come for each of a thousand open calls), and what the stale
  // tool calls may add.
  std::size_t heldBytes = 0;
  std::size_t heldDeltaBytes = 0;
  std::size_t heldFirst = 0;
  std::size_t heldCalls = 0;
  std::size_t staleGrowth = 0;
  SteadyTime lastFlush;  // of the last flush of held content
  // The block of the last event, when that was a text delta: the next one
  // of the same block may go out compact.
  std::optional<std::size_t> lastTextDelta;
  EventBudget budget;
  // When held content falls due by time; the stream task's timer offers it
  // then, as a pause of the server would otherwise hold it until the next
  // piece.
  std::optional<SteadyTime> heldDue;
  FinishReason finishReason = FinishReason::None;
  std::optional<std::string> providerError;
  // Set when a chunk would pass a response limit or the event budget;
  // nothing of that chunk is applied from the piece that would pass it on.
  std::optional<std::string> limitError;
  bool startEmitted = false;
};

ChatStreamState new_chat_stream_state(const Model& model,
                                      SteadyTime now = std::chrono::steady_clock::now());
// Pushes the start event the first time only.
void emit_start(ChatStreamState& state, EventSender& sender);
// What the stream takes from one chunk: the string values it reads (a value
// of another type counts as absent), and, from a tree only, the non-null
// usage that applies and the tool-call array. The strings are views of the
// chunk's text or tree, which must outlive the fields, or of `decoded`.
struct ChatChunkFields {
  std::optional<std::string_view> id;
  std::optional<std::string_view> model;
  const json::Value* usage = nullptr;
  bool hasChoice = false;  // "choices" is an array with a first element
  std::optional<std::string_view> content;
  // The first of "reasoning_content", "reasoning", "reasoning_text" that is
  // present, when it holds a string.
  std::optional<std::string_view> reasoning;
  const json::Value* toolCalls = nullptr;
  std::optional<std::string_view> finishReason;
  // The strings that escapes or non-ASCII bytes made differ from the text.
  std::forward_list<std::string> decoded;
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
// Bytes of the server's answer, which the event budget grows with.
void receive_answer_bytes(ChatStreamState& state, std::size_t bytes);
// Held content that fell due by time at `now`, as if a piece had come then;
// `heldDue` afterwards tells when it next falls due.
void flush_due_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now);
// Before the stream ends with an error of its own: what is held goes out
// where the budget affords it, and the message takes every tool call's
// fragments.
void flush_pending_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now);
Usage map_chat_usage(const json::Value& usage);
// The cost of the usage at the model's rates (or the tier that applies).
UsageCost compute_usage_cost(const ModelCost& cost, const Usage& usage);
// Sends what each open block still holds as its last delta, closes the
// open blocks and pushes done or error. Called once.
void finish_chat_stream(ChatStreamState& state, EventSender& sender, const Model& model);

}  // namespace qel::ai
