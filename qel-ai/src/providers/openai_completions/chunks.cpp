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

PartialMessage snapshot(ChatStreamState& state) {
  return state.message.snapshot();
}

int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : millis;
}

using json::string_member;

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> i64_member(const json::Value* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const json::Value* value = json::find_member(*object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

bool due(const ChatStreamState& state, const std::string& buffer, SteadyTime now) {
  return buffer.size() >= kFlushBytes || now - state.lastFlush >= kFlushInterval;
}

bool due_in_full(const ChatStreamState& state, std::size_t pending, SteadyTime last,
                 SteadyTime now) {
  return full_form_delta_due(pending, state.message.content_bytes(), last, now);
}

// A delta left held falls due by time 40 ms after its block's last one.
void hold(ChatStreamState& state, SteadyTime last) {
  const SteadyTime due = last + kFlushInterval;
  if (!state.heldDue || due < *state.heldDue) state.heldDue = due;
}

void flush_tool_call_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  if (state.staleToolCalls == 0) return;
  for (auto& [index, accumulator] : state.toolCalls) {
    flush_tool_call_delta(state, sender, accumulator, now);
  }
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
  if (!(state.message.head().*field == value)) state.message.edit_head().*field = value;
}

// Content of one kind waits for no other: what another kind holds back is
// sent before it.
bool apply_text(ChatStreamState& state, EventSender& sender, const std::string& text,
                SteadyTime now) {
  if (!admit(state, text.size(), state.textOpen ? 0 : 1)) return false;
  flush_thinking_delta(state, sender, now);
  flush_tool_call_deltas(state, sender, now);
  if (!state.textOpen) {
    state.textIndex = state.message.add(TextContent{});
    state.textOpen = true;
    sender.push(TextStartEvent{state.textIndex, snapshot(state)});
  }
  state.message.append(state.textIndex, text);
  state.textBuffer += text;
  if (due(state, state.textBuffer, now)) {
    flush_text_delta(state, sender, now);
  } else {
    hold(state, state.lastFlush);
  }
  return true;
}

bool apply_thinking(ChatStreamState& state, EventSender& sender, const std::string& text,
                    SteadyTime now) {
  if (!admit(state, text.size(), state.thinkingOpen ? 0 : 1)) return false;
  flush_text_delta(state, sender, now);
  flush_tool_call_deltas(state, sender, now);
  if (!state.thinkingOpen) {
    state.thinkingIndex = state.message.add(ThinkingContent{});
    state.thinkingOpen = true;
    state.thinkingLastDelta = now;
    sender.push(ThinkingStartEvent{state.thinkingIndex, snapshot(state)});
  }
  state.message.append(state.thinkingIndex, text);
  state.thinkingBuffer += text;
  if (due_in_full(state, state.thinkingBuffer.size(), state.thinkingLastDelta, now)) {
    flush_thinking_delta(state, sender, now);
  } else {
    hold(state, state.thinkingLastDelta);
  }
  return true;
}

bool apply_tool_call(ChatStreamState& state, EventSender& sender, const json::Value& element,
                     SteadyTime now) {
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
  const std::size_t bytes = length(id) + length(name) + length(fragment);
  if (!admit(state, bytes, found == state.toolCalls.end() ? 1 : 0)) return false;

  flush_text_delta(state, sender, now);
  flush_thinking_delta(state, sender, now);
  if (found == state.toolCalls.end()) {
    ToolCallAccumulator accumulator;
    accumulator.contentIndex =
        state.message.add(ToolCall{"", "", json::Value::object(), std::nullopt, std::nullopt});
    accumulator.lastDelta = now;
    found = state.toolCalls.emplace(index, std::move(accumulator)).first;
    sender.push(ToolcallStartEvent{found->second.contentIndex, snapshot(state)});
  }
  ToolCallAccumulator& accumulator = found->second;
  const auto mark_stale = [&] {
    if (!accumulator.stale) ++state.staleToolCalls;
    accumulator.stale = true;
  };
  if (id != nullptr && !id->empty()) {
    accumulator.id += *id;
    mark_stale();
  }
  if (name != nullptr && !name->empty()) {
    accumulator.name += *name;
    mark_stale();
  }
  if (fragment != nullptr && !fragment->empty()) {
    accumulator.arguments += *fragment;
    accumulator.pending += *fragment;
    mark_stale();
  }
  if (due_in_full(state, accumulator.pending.size(), accumulator.lastDelta, now)) {
    flush_tool_call_delta(state, sender, accumulator, now);
  } else if (!accumulator.pending.empty()) {
    hold(state, accumulator.lastDelta);
  }
  return true;
}

void apply_finish_reason(ChatStreamState& state, const std::string& reason) {
  set_if_changed(state, &AssistantMessage::rawStopReason, std::optional<std::string>(reason));
  if (reason == "stop" || reason == "end") {
    state.finishReason = FinishReason::Stop;
  } else if (reason == "length") {
    state.finishReason = FinishReason::Length;
  } else if (reason == "tool_calls" || reason == "function_call") {
    state.finishReason = FinishReason::ToolUse;
  } else {
    state.providerError = "Provider finish_reason: " + reason;
  }
}

void end_with_error(ChatStreamState& state, EventSender& sender, std::string message) {
  AssistantMessage& head = state.message.edit_head();
  head.stopReason = StopReason::Error;
  head.errorMessage = std::move(message);
  sender.push(ErrorEvent{ErrorReason::Error, state.message.message()});
}

bool finish_reason_optional(const Model& model) {
  if (!model.compat) return false;
  const auto* compat = std::get_if<OpenaiCompletionsCompat>(&*model.compat);
  return compat != nullptr && compat->supportsFinishReason == false;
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
  state.lastFlush = now;
  return state;
}

void emit_start(ChatStreamState& state, EventSender& sender) {
  if (state.startEmitted) return;
  state.startEmitted = true;
  sender.push(StartEvent{snapshot(state)});
}

void flush_text_delta(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  if (state.textBuffer.empty()) return;
  if (!state.textOpen) {
    state.textBuffer.clear();
    return;
  }
  std::string delta = std::move(state.textBuffer);
  state.textBuffer.clear();
  state.lastFlush = now;
  sender.push(TextDeltaEvent{state.textIndex, std::move(delta), snapshot(state)});
}

void flush_thinking_delta(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  if (state.thinkingBuffer.empty()) return;
  if (!state.thinkingOpen) {
    state.thinkingBuffer.clear();
    return;
  }
  std::string delta = std::move(state.thinkingBuffer);
  state.thinkingBuffer.clear();
  state.lastFlush = now;
  state.thinkingLastDelta = now;
  sender.push(ThinkingDeltaEvent{state.thinkingIndex, std::move(delta), snapshot(state)});
}

void flush_tool_call_delta(ChatStreamState& state, EventSender& sender,
                           ToolCallAccumulator& accumulator, SteadyTime now) {
  if (!accumulator.stale) return;
  accumulator.stale = false;
  --state.staleToolCalls;
  state.message.reshape(
      accumulator.contentIndex,
      ToolCall{accumulator.id, accumulator.name, parse_streaming_json(accumulator.arguments),
               std::nullopt, std::nullopt});
  if (accumulator.pending.empty()) return;
  std::string delta = std::move(accumulator.pending);
  accumulator.pending.clear();
  // The 40 ms run from the end of the reading, which grows with the
  // arguments: a long call read slowly must not be read again at once.
  accumulator.lastDelta = std::max(now, std::chrono::steady_clock::now());
  sender.push(ToolcallDeltaEvent{accumulator.contentIndex, std::move(delta), snapshot(state)});
}

void flush_due_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  state.heldDue.reset();
  const auto held = [&](bool pending, SteadyTime last) {
    if (!pending) return false;
    if (now - last >= kFlushInterval) return true;
    hold(state, last);
    return false;
  };
  if (held(!state.textBuffer.empty(), state.lastFlush)) flush_text_delta(state, sender, now);
  if (held(!state.thinkingBuffer.empty(), state.thinkingLastDelta)) {
    flush_thinking_delta(state, sender, now);
  }
  if (state.staleToolCalls == 0) return;
  for (auto& [index, accumulator] : state.toolCalls) {
    if (held(accumulator.stale && !accumulator.pending.empty(), accumulator.lastDelta)) {
      flush_tool_call_delta(state, sender, accumulator, now);
    }
  }
}

void flush_pending_deltas(ChatStreamState& state, EventSender& sender, SteadyTime now) {
  flush_text_delta(state, sender, now);
  flush_thinking_delta(state, sender, now);
  flush_tool_call_deltas(state, sender, now);
}

namespace {

// The fields as the tree holds them.
ChatChunkFields fields_of(const json::Value& chunk) {
  ChatChunkFields fields;
  const auto copy = [](const std::string* text) {
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
  };
  fields.id = copy(string_member(chunk, "id"));
  fields.model = copy(string_member(chunk, "model"));
  const json::Value* usage = json::find_member(chunk, "usage");
  if (usage != nullptr && !usage->is_null()) fields.usage = usage;

  const json::Value* choices = json::find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return fields;
  fields.hasChoice = true;
  const json::Value& choice = (*choices)[0];
  if (fields.usage == nullptr) {
    if (const json::Value* inner = json::find_member(choice, "usage"); inner && !inner->is_null()) {
      fields.usage = inner;
    }
  }
  static const json::Value kNoDelta;
  const json::Value* found_delta = json::find_member(choice, "delta");
  const json::Value& delta = found_delta != nullptr ? *found_delta : kNoDelta;
  fields.content = copy(string_member(delta, "content"));
  for (const std::string_view key : {"reasoning_content", "reasoning", "reasoning_text"}) {
    const json::Value* value = json::find_member(delta, key);
    if (value == nullptr) continue;
    if (value->is_string()) fields.reasoning = value->get<std::string>();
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
  if (state.limitError) return;
  if (chunk.id) set_if_changed(state, &AssistantMessage::responseId, chunk.id);
  if (chunk.model) set_if_changed(state, &AssistantMessage::responseModel, chunk.model);
  if (chunk.usage) set_if_changed(state, &AssistantMessage::usage, map_chat_usage(*chunk.usage));
  if (!chunk.hasChoice) return;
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
  const int64_t input = sub(sub(prompt, usage.cacheRead), usage.cacheWrite);
  usage.input = input < 1 ? 0 : input;
  usage.totalTokens = add(add(add(usage.input, usage.output), usage.cacheRead), usage.cacheWrite);
  return usage;
}

UsageCost compute_usage_cost(const ModelCost& cost, const Usage& usage) {
  const double prompt = static_cast<double>(usage.input) + static_cast<double>(usage.cacheRead) +
                        static_cast<double>(usage.cacheWrite);
  const ModelCostRates* rates = &cost.rates;
  const ModelCostTier* best = nullptr;
  for (const ModelCostTier& tier : cost.tiers) {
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
  out.cacheWrite = (2 * rates->input * hour + rates->cacheWrite * rest) / kMillion;
  out.total = out.cacheWrite + ((out.output + out.input) + out.cacheRead);
  return out;
}

void finish_chat_stream(ChatStreamState& state, EventSender& sender, const Model& model) {
  flush_pending_deltas(state, sender, std::chrono::steady_clock::now());
  PartialBuilder& message = state.message;
  if (state.textOpen) {
    const bool text = std::holds_alternative<TextContent>(message.shape(state.textIndex));
    sender.push(TextEndEvent{state.textIndex,
                             text ? std::string(message.text(state.textIndex)) : std::string(),
                             snapshot(state)});
  }
  if (state.thinkingOpen) {
    const bool thinking =
        std::holds_alternative<ThinkingContent>(message.shape(state.thinkingIndex));
    sender.push(
        ThinkingEndEvent{state.thinkingIndex,
                         thinking ? std::string(message.text(state.thinkingIndex)) : std::string(),
                         snapshot(state)});
  }
  for (const auto& [index, accumulator] : state.toolCalls) {
    ToolCall call{accumulator.id, accumulator.name, parse_streaming_json(accumulator.arguments),
                  std::nullopt, std::nullopt};
    message.reshape(accumulator.contentIndex, call);
    sender.push(ToolcallEndEvent{accumulator.contentIndex, std::move(call), snapshot(state)});
  }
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
  head.usage.cost = compute_usage_cost(model.cost, head.usage);
  sender.push(DoneEvent{done, message.message()});
}

}  // namespace qel::ai
