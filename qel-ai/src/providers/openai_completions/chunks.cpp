// The chat-completions chunks applied to the stream state: text, thinking and
// tool-call deltas with their flush rule, the finish reason, ids, model and
// usage.
#include <algorithm>
#include <memory>

#include "json_parse.hpp"
#include "qel/ai/chat_chunks.hpp"
#include "qel/json/member.hpp"

namespace qel::ai {
namespace {

// Folds chunk fields into one growing message and decides when the resulting deltas reach the
// event sender. Content joins the message or its tool-call accumulator at once, while its delta is
// held and counted until the flush rule and the event budget let it out. Block starts and ends
// cannot wait, so a budget too small for one sets the limit error, and later chunks are then
// ignored. The held counters, the stale marks of tool calls and the budget are shared by these
// steps and must change together. finish_chat_stream sends the last deltas, the block ends and one
// closing event.
PartialMessage snapshot(ChatStreamState& state) {
  return state.message.snapshot();
}

int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch gives 0 and not a negative timestamp.
  return millis < 0 ? 0 : millis;
}

using json::string_member;

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> i64_member(const json::Value* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const json::Value* value = json::find_member(*object, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned values are tested first so that one above INT64_MAX counts as absent; the signed read
  // below would have to wrap it.
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

// False, with the limit's text kept for the stream task, when the piece
// would pass a response limit.
bool admit(ChatStreamState& state, std::size_t bytes, std::size_t blocks) {
  auto admitted = state.message.admit(bytes, blocks);
  if (admitted) return true;
  state.limitError = admitted.error();
  return false;
}

template <class T>
void set_if_changed(ChatStreamState& state, T AssistantMessage::*field, const T& value) {
  // The head is opened for editing only when the value differs, so a chunk that repeats the same
  // id, model or usage leaves it untouched.
  if (!(state.message.head().*field == value)) state.message.edit_head().*field = value;
}

// Takes a view so that the comparison needs no string; one is built only when the field really
// changes.
void set_if_changed(ChatStreamState& state, std::optional<std::string> AssistantMessage::*field,
                    std::string_view value) {
  if (!(state.message.head().*field == value)) state.message.edit_head().*field = value;
}

// ---- events and the budget

void push(ChatStreamState& state, EventSender& sender, AssistantMessageEvent event) {
  // Remembers whether the last event pushed was a text delta and for which block. Any other event
  // clears it, and compact_only then refuses until a full text delta has gone out again.
  if (const auto* delta = std::get_if<TextDeltaEvent>(&event)) {
    state.lastTextDelta = delta->contentIndex;
  } else {
    state.lastTextDelta.reset();
  }
  sender.push(std::move(event));
}

// Returns false so that a caller can record the error and report failure in one statement.
bool over_budget(ChatStreamState& state) {
  state.limitError = std::string(kEventBudgetExceeded);
  return false;
}

// The message once the stale tool calls are brought up to date.
std::size_t message_after(ChatStreamState& state) {
  return state.message.written_bytes() + state.staleGrowth;
}

// A block's start, which cannot wait: false, with the stream's limit error
// set and nothing changed, when the budget cannot carry it. It carries the
// message as it stands, stale tool calls and all.
bool start_fits(ChatStreamState& state) {
  if (state.budget.spend_required(start_event_bytes(state.message.written_bytes()))) return true;
  return over_budget(state);
}

// `own` is the size of the content that the end event carries a second time, beside the whole
// message.
bool end_fits(ChatStreamState& state, std::size_t own) {
  if (state.budget.spend_required(full_event_bytes(state.message.written_bytes(), own))) {
    return true;
  }
  return over_budget(state);
}

// Blocks stay open until finish_chat_stream, so each one started so far still needs room for its
// end event.
std::size_t open_blocks(const ChatStreamState& state) {
  return (state.textOpen ? 1 : 0) + (state.thinkingOpen ? 1 : 0) + state.toolCalls.size();
}

bool text_held(const ChatStreamState& state) {
  return state.textOpen && state.textHeld != 0;
}

bool thinking_held(const ChatStreamState& state) {
  return state.thinkingOpen && state.thinkingHeld != 0;
}

// The last `held` bytes of a block's text, which go out as its delta.
std::string take_held(const ChatStreamState& state, std::size_t index, std::size_t& held) {
  const std::string_view text = state.message.text(index);
  // The held bytes are the tail of the block, since text is only appended: with "Hello wor" and 3
  // held, the delta is "wor". The exchange sets the count to 0, so the same bytes cannot go out
  // twice.
  return std::string(text.substr(text.size() - std::exchange(held, 0)));
}

std::size_t held_blocks(const ChatStreamState& state) {
  // heldCalls counts calls with argument text waiting. A call of which only the id or name grew is
  // stale but yields no delta, so it is not counted.
  return (text_held(state) ? 1 : 0) + (thinking_held(state) ? 1 : 0) + state.heldCalls;
}

// The held text alone, as the next compact delta of its block.
bool compact_only(const ChatStreamState& state) {
  // The compact form is charged without the message's size, so it is used only when text is the
  // sole thing held and the previous event was a delta of this same block.
  return text_held(state) && !thinking_held(state) && state.staleToolCalls == 0 &&
         state.lastTextDelta == state.textIndex &&
         state.message.only_grew_since_snapshot(state.textIndex);
}

void hold_until(ChatStreamState& state, SteadyTime due) {
  // The earlier time wins, so further pieces cannot push back the flush that the first held piece
  // is waiting for.
  if (!state.heldDue || due < *state.heldDue) state.heldDue = due;
}

void take_fragments(ChatStreamState& state, ToolCallAccumulator& accumulator) {
  // Brings the message's block up to date from all that the call has gathered. Arguments are
  // parsed here and not at each fragment, so many small fragments cost one parse per flush. The
  // counters raised by `grow` are lowered by the same amounts: staleGrowth stays the sum of the
  // growth of the stale calls.
  if (!accumulator.stale) return;
  accumulator.stale = false;
  --state.staleToolCalls;
  state.staleGrowth -= accumulator.growth;
  accumulator.growth = 0;
  state.message.reshape(
      accumulator.contentIndex,
      ToolCall{accumulator.id, accumulator.name, parse_streaming_json(accumulator.arguments),
               std::nullopt, std::nullopt});
}

// One held delta out, charged as the host will receive it; `own` is its
// text's JSON bytes.
template <class Event>
void send_held(ChatStreamState& state, EventSender& sender, std::size_t index, std::string delta,
               std::size_t own, bool compact) {
  // The 2 added to `own` matches the 2 per block in the cost that offer_held checks, so that the
  // check and the charge agree.
  state.budget.spend(compact ? compact_event_bytes(own + 2)
                             : full_event_bytes(state.message.written_bytes(), own + 2));
  push(state, sender, Event{index, std::move(delta), snapshot(state)});
}

void flushed(ChatStreamState& state, SteadyTime now) {
  // The counts per block were already cleared as their deltas were taken; these are the totals
  // over all blocks and must return to zero with them.
  state.heldBytes = state.heldDeltaBytes = state.heldFirst = state.heldCalls = 0;
  state.lastFlush = now;
  state.heldDue.reset();
}

// Every held delta, in the order the blocks were opened.
void flush_held(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  // Must be decided before anything is sent: taking the text clears textHeld, and the push
  // replaces lastTextDelta, both of which it reads.
  const bool compact = compact_only(state);
  // Text alone is what a long answer holds nearly every time: it goes out
  // without ordering the blocks.
  if (!thinking_held(state) && state.staleToolCalls == 0) {
    if (text_held(state)) {
      // With text alone held, heldDeltaBytes is exactly this block's share, so the delta need not
      // be measured again.
      send_held<TextDeltaEvent>(state, sender, state.textIndex,
                                take_held(state, state.textIndex, state.textHeld),
                                state.heldDeltaBytes, compact);
    }
    return flushed(state, now);
  }
  struct Held {
    std::size_t index;
    ToolCallAccumulator* call;  // null for the text and thinking blocks
  };
  std::vector<Held> order;
  if (text_held(state)) order.push_back({state.textIndex, nullptr});
  if (thinking_held(state)) order.push_back({state.thinkingIndex, nullptr});
  // The calls are keyed by the index the provider gave, which need not follow the order of the
  // blocks in the message; the sort below restores that order. The pointers stay good because
  // nothing is added to the calls during the flush.
  for (auto& [index, accumulator] : state.toolCalls) {
    if (accumulator.stale) order.push_back({accumulator.contentIndex, &accumulator});
  }
  std::sort(order.begin(), order.end(),
            [](const Held& a, const Held& b) { return a.index < b.index; });
  for (const Held& held : order) {
    if (held.call != nullptr) {
      // Done before the event is built, so that its snapshot already shows the arguments that the
      // delta brings. Calls later in the order are still stale in that snapshot until their own
      // turn.
      take_fragments(state, *held.call);
      std::string delta = std::exchange(held.call->pending, {});
      if (delta.empty()) continue;  // only its id or name grew
      // From now on new fragments of this call no longer count as a block's first delta.
      held.call->deltaSent = true;
      const std::size_t own = json_text_bytes(delta);
      send_held<ToolcallDeltaEvent>(state, sender, held.index, std::move(delta), own, false);
    } else if (held.index == state.textIndex && state.textOpen) {
      std::string delta = take_held(state, state.textIndex, state.textHeld);
      const std::size_t own = json_text_bytes(delta);
      send_held<TextDeltaEvent>(state, sender, held.index, std::move(delta), own, false);
    } else {
      std::string delta = take_held(state, state.thinkingIndex, state.thinkingHeld);
      state.thinkingDeltaSent = true;
      const std::size_t own = json_text_bytes(delta);
      send_held<ThinkingDeltaEvent>(state, sender, held.index, std::move(delta), own, false);
    }
  }
  flushed(state, now);
}

// IfDue: when the rules say it is due and the budget affords it beside
// what the open blocks still need. Now (a block start, an error ending):
// when the budget affords it so. Closing: before the blocks' ends, as
// their last deltas, which the reserve kept room for; false, with the
// stream's limit error set, when even so they do not fit.
enum class Offer { IfDue, Now, Closing };

bool offer_held(ChatStreamState& state, EventSender& sender, SteadyTime now, Offer offer) {
  // A true result means that the stream may go on, not that something was sent. Stale calls are
  // tested as well as bytes, since they alone are reason enough to bring the message up to date.
  if (state.heldBytes == 0 && state.staleToolCalls == 0) return true;
  if (offer == Offer::IfDue) {
    HeldContent held;
    held.bytes = state.heldBytes;
    held.message_bytes = state.message.content_bytes();
    held.compact_only = compact_only(state);
    held.first_of_block = state.heldFirst != 0;
    held.last = state.lastFlush;
    if (!held_content_due(held, now)) {
      // Not due yet, so a time is noted by which the held content should be looked at again even
      // if no further chunk arrives.
      hold_until(state, state.lastFlush + kFlushInterval);
      return true;
    }
  }
  const std::size_t message = message_after(state);
  const std::size_t blocks = held_blocks(state);
  // Full events each carry the whole message, so its size is paid once per held block: two blocks
  // cost 2 * full_event_bytes(message, 0) + heldDeltaBytes + 4. If only a call's name grew, there
  // are 0 blocks and the cost is 0.
  const std::size_t cost = compact_only(state) ? compact_event_bytes(state.heldDeltaBytes + 2)
                                               : blocks * full_event_bytes(message, 0) +
                                                     state.heldDeltaBytes + 2 * blocks;
  // Room for the end events of the open blocks is kept back, as deltas can be dropped but ends
  // cannot. When closing, the deltas may use that room too.
  const std::size_t reserve =
      offer == Offer::Closing ? 0 : structure_reserve(open_blocks(state), message);
  if (!state.budget.affords(cost, reserve)) {
    // Except when closing, a refusal is no error: the content stays held and may go out later,
    // joined with what follows.
    return offer == Offer::Closing ? over_budget(state) : true;
  }
  flush_held(state, sender, now);
  return true;
}

// Below 64 bytes, within 40 ms and with no block's first delta waiting,
// nothing is due whatever else holds: most pieces of a fast answer stop
// here, before anything is weighed.
void offer_if_due(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  if (state.heldFirst == 0 && state.heldBytes < kFlushBytes &&
      now - state.lastFlush < kFlushInterval) {
    // Without this a short last piece before a pause would have no time set for its flush. With
    // nothing held there is nothing to wake for.
    if (state.heldBytes != 0) hold_until(state, state.lastFlush + kFlushInterval);
    return;
  }
  offer_held(state, sender, now, Offer::IfDue);
}

// `written`: the text's JSON bytes, as the message counted them.
void hold(ChatStreamState& state, std::string_view text, std::size_t written) {
  // Two measures of the same text: raw bytes feed the flush rule, JSON bytes the budget. A line
  // feed is 1 in the first and 2 in the second, as it is escaped.
  state.heldBytes += text.size();
  state.heldDeltaBytes += written;
}

// Content of one kind waits for no other, but a block start is a chance
// for what is held to go out first.
bool apply_text(ChatStreamState& state, EventSender& sender, std::string_view text,
                SteadyTime now) {
  // Asked before anything changes, so a refused piece leaves the message and the counters as they
  // were. A block is counted only when this piece opens one.
  if (!admit(state, text.size(), state.textOpen ? 0 : 1)) return false;
  if (!state.textOpen) {
    // Sent ahead of the start event, so that deltas of other blocks are not left behind it. The
    // result is ignored because Offer::Now does not fail.
    offer_held(state, sender, now, Offer::Now);
    if (!start_fits(state)) return false;
    state.textIndex = state.message.add(TextContent{});
    state.textOpen = true;
    // The snapshot is taken before the text is appended, so the start event shows an empty block
    // and the text follows as a delta.
    push(state, sender, TextStartEvent{state.textIndex, snapshot(state)});
  }
  const std::size_t written = state.message.append(state.textIndex, text);
  // Must grow by exactly what was appended, because take_held cuts that many bytes from the end of
  // the block.
  state.textHeld += text.size();
  hold(state, text, written);
  return true;
}

bool apply_thinking(ChatStreamState& state, EventSender& sender, std::string_view text,
                    SteadyTime now) {
  // Same order as for text: admit, offer what is held, check the start, add the block, then
  // append. Changing it could leave a block in the message without its start event.
  if (!admit(state, text.size(), state.thinkingOpen ? 0 : 1)) return false;
  if (!state.thinkingOpen) {
    offer_held(state, sender, now, Offer::Now);
    if (!start_fits(state)) return false;
    state.thinkingIndex = state.message.add(ThinkingContent{});
    state.thinkingOpen = true;
    push(state, sender, ThinkingStartEvent{state.thinkingIndex, snapshot(state)});
  }
  const std::size_t written = state.message.append(state.thinkingIndex, text);
  // Counted once per block, at the first piece held before any delta has gone out. A nonzero
  // heldFirst takes offer_if_due past its early return, so the first thinking need not wait for 64
  // bytes.
  if (state.thinkingHeld == 0 && !state.thinkingDeltaSent) ++state.heldFirst;
  state.thinkingHeld += text.size();
  hold(state, text, written);
  return true;
}

bool apply_tool_call(ChatStreamState& state, EventSender& sender, const json::Value& element,
                     SteadyTime now) {
  // A missing index, or one that is not an unsigned integer, is read as 0, so such elements all
  // feed the same call.
  uint64_t index = 0;
  if (const json::Value* given = json::find_member(element, "index");
      given && given->is_number_unsigned()) {
    index = given->get<uint64_t>();
  }
  const std::string* id = string_member(element, "id");
  const json::Value* function = json::find_member(element, "function");
  const std::string* name = function != nullptr ? string_member(*function, "name") : nullptr;
  const std::string* fragment =
      function != nullptr ? string_member(*function, "arguments") : nullptr;
  const auto length = [](const std::string* text) { return text ? text->size() : 0; };
  auto found = state.toolCalls.find(index);
  // Id, name and fragment are admitted as one sum, so an element is taken whole or not at all.
  const std::size_t bytes = length(id) + length(name) + length(fragment);
  if (!admit(state, bytes, found == state.toolCalls.end() ? 1 : 0)) return false;

  if (found == state.toolCalls.end()) {
    offer_held(state, sender, now, Offer::Now);
    if (!start_fits(state)) return false;
    ToolCallAccumulator accumulator;
    // The block starts with empty fields and an empty object; what this element brings is added
    // below and reaches the message at the next flush.
    accumulator.contentIndex =
        state.message.add(ToolCall{"", "", json::Value::object(), std::nullopt, std::nullopt});
    found = state.toolCalls.emplace(index, std::move(accumulator)).first;
    push(state, sender, ToolcallStartEvent{found->second.contentIndex, snapshot(state)});
  }
  ToolCallAccumulator& accumulator = found->second;
  // The block's id, name and reading of the arguments: a reading writes
  // at most about twice the text it reads.
  const auto grow = [&](const std::string& text, std::string* pending) {
    // A call is counted as stale once, however many pieces arrive before take_fragments clears the
    // mark.
    if (!accumulator.stale) ++state.staleToolCalls;
    accumulator.stale = true;
    const std::size_t written = json_text_bytes(text);
    // A deliberate overestimate for the budget check: a piece of 10 JSON bytes adds 28.
    // take_fragments later removes the estimate, and the real size counts in its place.
    const std::size_t growth = 2 * written + 8;
    accumulator.growth += growth;
    state.staleGrowth += growth;
    state.heldBytes += text.size();
    if (pending == nullptr) return;
    // An empty `pending` means that this call had no delta waiting, so it now joins the held
    // blocks. Id and name pass null: they have no delta of their own and show only in the message.
    if (pending->empty()) {
      ++state.heldCalls;
      if (!accumulator.deltaSent) ++state.heldFirst;
    }
    *pending += text;
    state.heldDeltaBytes += written;
  };
  if (id != nullptr && !id->empty()) {
    accumulator.id += *id;
    grow(*id, nullptr);
  }
  if (name != nullptr && !name->empty()) {
    // Pieces are joined, not replaced: "get_" followed by "time" gives "get_time".
    accumulator.name += *name;
    grow(*name, nullptr);
  }
  if (fragment != nullptr && !fragment->empty()) {
    accumulator.arguments += *fragment;
    grow(*fragment, &accumulator.pending);
  }
  return true;
}

void apply_finish_reason(ChatStreamState& state, std::string_view reason) {
  // The provider's own word is kept in the head even when it maps to no known reason.
  set_if_changed(state, &AssistantMessage::rawStopReason, reason);
  if (reason == "stop" || reason == "end") {
    state.finishReason = FinishReason::Stop;
  } else if (reason == "length") {
    state.finishReason = FinishReason::Length;
  } else if (reason == "tool_calls" || reason == "function_call") {
    state.finishReason = FinishReason::ToolUse;
  } else {
    // An unknown reason does not stop the stream here. "content_filter" is kept as "Provider
    // finish_reason: content_filter", and finish_chat_stream reports it after the block ends. A
    // later known reason does not clear it.
    state.providerError = std::string("Provider finish_reason: ").append(reason);
  }
}

void end_with_error(ChatStreamState& state, EventSender& sender, std::string message) {
  // The head is changed before the message is copied into the event, so the error event carries
  // the reason as well as all content received so far.
  AssistantMessage& head = state.message.edit_head();
  head.stopReason = StopReason::Error;
  head.errorMessage = std::move(message);
  sender.push(ErrorEvent{ErrorReason::Error, state.message.message()});
}

bool finish_reason_optional(const Model& model) {
  if (!model.compat) return false;
  const auto* compat = std::get_if<OpenaiCompletionsCompat>(&*model.compat);
  // Only an explicit false in settings of this kind makes the reason optional; a model without
  // such settings must send one.
  return compat != nullptr && compat->supportsFinishReason == false;
}

// What found no room is in the message all the same, and in the end
// events that carry the blocks.
void drop_held(ChatStreamState& state) {
  for (auto& [index, accumulator] : state.toolCalls) {
    take_fragments(state, accumulator);
    // Only the deltas are given up. The call's fragments have just been written into the message
    // by take_fragments.
    accumulator.pending.clear();
  }
  state.textHeld = state.thinkingHeld = 0;
  state.heldBytes = state.heldDeltaBytes = state.heldFirst = state.heldCalls = 0;
  state.heldDue.reset();
}

}  // namespace

ChatStreamState new_chat_stream_state(const Model& model, SteadyTime now) {
  AssistantMessage head;
  head.api = Api(Api::Kind::OpenaiCompletions);
  head.provider = model.provider;
  head.model = model.id;
  head.stopReason = StopReason::Pending;
  head.timestamp = now_millis();
  ChatStreamState state;
  state.message = PartialBuilder(std::move(head));
  // The first flush interval is counted from the creation of the state.
  state.lastFlush = now;
  return state;
}

void emit_start(ChatStreamState& state, EventSender& sender) {
  // Later calls do nothing, so callers need not track whether the start has gone out.
  if (state.startEmitted) return;
  state.startEmitted = true;
  (void)state.budget.spend_required(full_event_bytes(state.message.written_bytes(), 0));
  push(state, sender, StartEvent{snapshot(state)});
}

void receive_answer_bytes(ChatStreamState& state, std::size_t bytes) {
  state.budget.receive(bytes);
}

void flush_due_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  // Cleared first because hold_until keeps the earlier time: a due time already past would
  // otherwise stay in place and outlive any new one.
  state.heldDue.reset();
  offer_if_due(state, sender, now);
}

void flush_pending_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  // What the budget affords goes out now and the rest is dropped as deltas, so nothing is held
  // after this call.
  offer_held(state, sender, now, Offer::Now);
  drop_held(state);
}

namespace {

// The fields as the tree holds them.
ChatChunkFields fields_of(const json::Value& chunk) {
  // The strings are views into `chunk`, so the fields must not outlive the tree they were read
  // from.
  ChatChunkFields fields;
  const auto copy = [](const std::string* text) {
    return text != nullptr ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  fields.id = copy(string_member(chunk, "id"));
  fields.model = copy(string_member(chunk, "model"));
  const json::Value* usage = json::find_member(chunk, "usage");
  if (usage != nullptr && !usage->is_null()) fields.usage = usage;

  const json::Value* choices = json::find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return fields;
  fields.hasChoice = true;
  const json::Value& choice = (*choices)[0];
  // Usage at the top of the chunk wins; the one inside the choice is used only when the first is
  // missing or null.
  if (fields.usage == nullptr) {
    if (const json::Value* inner = json::find_member(choice, "usage"); inner && !inner->is_null()) {
      fields.usage = inner;
    }
  }
  // Stands in for a missing delta, so that the lookups below need no case of their own.
  static const json::Value kNoDelta;
  const json::Value* found_delta = json::find_member(choice, "delta");
  const json::Value& delta = found_delta != nullptr ? *found_delta : kNoDelta;
  fields.content = copy(string_member(delta, "content"));
  // The first key present decides, even when its value is not a string: with reasoning_content
  // null and reasoning "x", no reasoning is taken. This keeps providers that send the same text
  // under two keys from adding it twice.
  for (const std::string_view key : {"reasoning_content", "reasoning", "reasoning_text"}) {
    const json::Value* value = json::find_member(delta, key);
    if (value == nullptr) continue;
    if (value->is_string()) fields.reasoning = value->get_ref<const std::string&>();
    break;
  }
  if (const json::Value* calls = json::find_member(delta, "tool_calls");
      calls && calls->is_array()) {
    fields.toolCalls = calls;
  }
  fields.finishReason = copy(string_member(choice, "finish_reason"));
  return fields;
}

}  // namespace

void apply_chat_chunk(ChatStreamState& state, EventSender& sender, const ChatChunkFields& chunk,
                      SteadyTime now) {
  // Once a limit is passed the state is frozen: no later chunk can add content after a piece that
  // was refused.
  if (state.limitError) return;
  if (chunk.id) set_if_changed(state, &AssistantMessage::responseId, *chunk.id);
  if (chunk.model) set_if_changed(state, &AssistantMessage::responseModel, *chunk.model);
  if (chunk.usage) set_if_changed(state, &AssistantMessage::usage, map_chat_usage(*chunk.usage));
  // Id, model and usage are taken before this test, as a chunk may carry usage with an empty list
  // of choices.
  if (!chunk.hasChoice) return;
  // Text, thinking and tool calls are applied in this order, which is also the order of their
  // blocks when one chunk opens several. A failed step has set limitError and skips the rest, the
  // finish reason included.
  if (chunk.content && !chunk.content->empty()) {
    if (!apply_text(state, sender, *chunk.content, now)) return;
  }
  if (chunk.reasoning && !chunk.reasoning->empty()) {
    if (!apply_thinking(state, sender, *chunk.reasoning, now)) return;
  }
  if (chunk.toolCalls) {
    for (const json::Value& element : *chunk.toolCalls) {
      if (!apply_tool_call(state, sender, element, now)) return;
    }
  }
  if (chunk.finishReason) apply_finish_reason(state, *chunk.finishReason);
  // Offered once after all parts are applied, so the pieces of one chunk are weighed together.
  offer_if_due(state, sender, now);
}

void parse_chat_chunk(ChatStreamState& state, EventSender& sender, const json::Value& chunk,
                      SteadyTime now) {
  apply_chat_chunk(state, sender, fields_of(chunk), now);
}

Usage map_chat_usage(const json::Value& value) {
  const json::Value* prompt_details = json::find_member(value, "prompt_tokens_details");
  const json::Value* completion_details = json::find_member(value, "completion_tokens_details");
  const int64_t prompt = i64_member(&value, "prompt_tokens").value_or(0);
  Usage usage;
  usage.output = i64_member(&value, "completion_tokens").value_or(0);
  // The first source that holds a valid integer wins, even when it is 0; the later ones are then
  // not read.
  if (auto cached = i64_member(prompt_details, "cached_tokens")) {
    usage.cacheRead = *cached;
  } else if (auto hit = i64_member(&value, "prompt_cache_hit_tokens")) {
    usage.cacheRead = *hit;
  } else {
    usage.cacheRead = i64_member(&value, "cached_tokens").value_or(0);
  }
  usage.cacheWrite = i64_member(prompt_details, "cache_write_tokens").value_or(0);
  usage.reasoning = i64_member(completion_details, "reasoning_tokens");
  // Wrapping arithmetic: absurd counts must not be undefined behaviour.
  const auto sub = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  };
  const auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  // The prompt count includes cached tokens, so they are taken out to avoid charging them twice.
  // Prompt 1000, read 600 and written 100 leave input 300; with output 50 the total is 1050. If
  // the cache counts exceed the prompt, input becomes 0.
  const int64_t input = sub(sub(prompt, usage.cacheRead), usage.cacheWrite);
  usage.input = input < 1 ? 0 : input;
  usage.totalTokens = add(add(add(usage.input, usage.output), usage.cacheRead), usage.cacheWrite);
  return usage;
}

UsageCost compute_usage_cost(const ModelCost& cost, const Usage& usage) {
  // The tier depends on the whole prompt, cached parts included, not on the uncached input alone.
  const double prompt = static_cast<double>(usage.input) + static_cast<double>(usage.cacheRead) +
                        static_cast<double>(usage.cacheWrite);
  const ModelCostRates* rates = &cost.rates;
  const ModelCostTier* best = nullptr;
  for (const ModelCostTier& tier : cost.tiers) {
    // The threshold must be passed, not just met: a tier above 200000 does not apply at 200000 but
    // does at 200001. Of the tiers that apply, the highest threshold wins, whatever their order in
    // the list.
    if (tier.inputTokensAbove < 0 || static_cast<double>(tier.inputTokensAbove) >= prompt) continue;
    if (best == nullptr || tier.inputTokensAbove > best->inputTokensAbove) best = &tier;
  }
  if (best != nullptr) rates = &best->rates;
  const double hour =
      usage.cacheWrite1h && *usage.cacheWrite1h > 0 ? static_cast<double>(*usage.cacheWrite1h) : 0;
  constexpr double kMillion = 1000000.0;
  UsageCost out;
  out.input = (rates->input / kMillion) * static_cast<double>(usage.input);
  out.output = (rates->output / kMillion) * static_cast<double>(usage.output);
  out.cacheRead = (rates->cacheRead / kMillion) * static_cast<double>(usage.cacheRead);
  const double rest = std::max(static_cast<double>(usage.cacheWrite) - hour, 0.0);
  // Writes kept for an hour cost twice the input rate, the others the cache write rate. With rates
  // 3 and 3.75, 1000 writes of which 400 are for an hour cost (2 * 3 * 400 + 3.75 * 600) / 1000000
  // = 0.00465.
  out.cacheWrite = (2 * rates->input * hour + rates->cacheWrite * rest) / kMillion;
  // The grouping fixes the order of the floating-point additions; another order may change the
  // last digits.
  out.total = out.cacheWrite + ((out.output + out.input) + out.cacheRead);
  return out;
}

void finish_chat_stream(ChatStreamState& state, EventSender& sender, const Model& model) {
  // The last deltas must precede the block ends. drop_held then runs whether or not they fitted,
  // so that the message in a closing error still has the calls' latest arguments.
  const bool closed = offer_held(state, sender, std::chrono::steady_clock::now(), Offer::Closing);
  drop_held(state);
  if (!closed) return end_with_error(state, sender, *state.limitError);
  PartialBuilder& message = state.message;
  // The ends carry the whole message; a stream whose blocks alone pass the
  // event budget ends with its text, the message kept whole.
  if (state.textOpen) {
    // The content is read as text only while the block still has that shape; otherwise the end
    // event carries an empty string.
    const bool text = std::holds_alternative<TextContent>(message.shape(state.textIndex));
    std::string content = text ? std::string(message.text(state.textIndex)) : std::string();
    if (!end_fits(state, json_text_bytes(content) + 2)) {
      return end_with_error(state, sender, *state.limitError);
    }
    push(state, sender, TextEndEvent{state.textIndex, std::move(content), snapshot(state)});
  }
  if (state.thinkingOpen) {
    const bool thinking =
        std::holds_alternative<ThinkingContent>(message.shape(state.thinkingIndex));
    std::string content = thinking ? std::string(message.text(state.thinkingIndex)) : std::string();
    if (!end_fits(state, json_text_bytes(content) + 2)) {
      return end_with_error(state, sender, *state.limitError);
    }
    push(state, sender, ThinkingEndEvent{state.thinkingIndex, std::move(content), snapshot(state)});
  }
  for (const auto& [index, accumulator] : state.toolCalls) {
    // Parsed again from the complete arguments, so the end event and the message hold the same
    // final reading.
    ToolCall call{accumulator.id, accumulator.name, parse_streaming_json(accumulator.arguments),
                  std::nullopt, std::nullopt};
    // Written before the budget check, which measures the block as it now stands in the message.
    // The call is copied here because it is moved into the event below.
    message.reshape(accumulator.contentIndex, call);
    if (!end_fits(state, 2 * message.block_written_bytes(accumulator.contentIndex))) {
      return end_with_error(state, sender, *state.limitError);
    }
    push(state, sender,
         ToolcallEndEvent{accumulator.contentIndex, std::move(call), snapshot(state)});
  }
  // Checked after the ends, so the host has each finished block before it learns that the answer
  // failed.
  if (state.providerError) {
    end_with_error(state, sender, *state.providerError);
    return;
  }
  FinishReason reason = state.finishReason;
  if (reason == FinishReason::None) {
    if (!finish_reason_optional(model)) {
      end_with_error(state, sender, "Stream ended without finish_reason");
      return;
    }
    // When the provider need not give a reason, it is inferred: any tool call means that the model
    // wants tools run, none means a normal stop.
    reason = state.toolCalls.empty() ? FinishReason::Stop : FinishReason::ToolUse;
  }
  AssistantMessage& head = message.edit_head();
  DoneReason done = DoneReason::Stop;
  switch (reason) {
    case FinishReason::Length:
      head.stopReason = StopReason::Length;
      done = DoneReason::Length;
      break;
    case FinishReason::ToolUse:
      head.stopReason = StopReason::ToolUse;
      done = DoneReason::ToolUse;
      break;
    default:
      head.stopReason = StopReason::Stop;
      break;
  }
  // Computed from the last usage received, and before the message is copied into the closing
  // event, which would otherwise lack the cost.
  head.usage.cost = compute_usage_cost(model.cost, head.usage);
  sender.push(DoneEvent{done, message.message()});
}

}  // namespace qel::ai
