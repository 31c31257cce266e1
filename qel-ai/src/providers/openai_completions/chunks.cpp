#include <memory>

#include "qel/ai/chat_chunks.hpp"
#include "qel/ai/json_parse.hpp"
#include "qel/json/member.hpp"

namespace qel::ai {
namespace {

PartialMessage snapshot(const ChatStreamState& state) {
  return std::make_shared<const AssistantMessage>(state.message);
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

void apply_text(ChatStreamState& state, EventSender& sender, const std::string& text,
                SteadyTime now) {
  auto& content = state.message.content;
  if (!state.textOpen) {
    content.emplace_back(TextContent{});
    state.textIndex = content.size() - 1;
    state.textOpen = true;
    sender.push(TextStartEvent{state.textIndex, snapshot(state)});
  }
  if (auto* block = std::get_if<TextContent>(&content[state.textIndex])) block->text += text;
  state.textBuffer += text;
  if (due(state, state.textBuffer, now)) flush_text_delta(state, sender, now);
}

void apply_thinking(ChatStreamState& state, EventSender& sender, const std::string& text,
                    SteadyTime now) {
  flush_text_delta(state, sender, now);
  auto& content = state.message.content;
  if (!state.thinkingOpen) {
    content.emplace_back(ThinkingContent{});
    state.thinkingIndex = content.size() - 1;
    state.thinkingOpen = true;
    sender.push(ThinkingStartEvent{state.thinkingIndex, snapshot(state)});
  }
  if (auto* block = std::get_if<ThinkingContent>(&content[state.thinkingIndex])) {
    block->thinking += text;
  }
  state.thinkingBuffer += text;
  if (due(state, state.thinkingBuffer, now)) flush_thinking_delta(state, sender, now);
}

void apply_tool_call(ChatStreamState& state, EventSender& sender, const json::Value& element,
                     SteadyTime now) {
  flush_text_delta(state, sender, now);
  flush_thinking_delta(state, sender, now);
  uint64_t index = 0;
  if (const json::Value* given = json::find_member(element, "index");
      given && given->is_number_unsigned()) {
    index = given->get<uint64_t>();
  }
  auto& content = state.message.content;
  auto found = state.toolCalls.find(index);
  if (found == state.toolCalls.end()) {
    content.emplace_back(ToolCall{"", "", json::Value::object(), std::nullopt, std::nullopt});
    ToolCallAccumulator accumulator;
    accumulator.contentIndex = content.size() - 1;
    found = state.toolCalls.emplace(index, std::move(accumulator)).first;
    sender.push(ToolcallStartEvent{found->second.contentIndex, snapshot(state)});
  }
  ToolCallAccumulator& accumulator = found->second;
  if (const std::string* id = string_member(element, "id"); id && !id->empty()) {
    accumulator.id += *id;
  }
  const json::Value* function = json::find_member(element, "function");
  const std::string* fragment = nullptr;
  if (function != nullptr) {
    if (const std::string* name = string_member(*function, "name"); name && !name->empty()) {
      accumulator.name += *name;
    }
    fragment = string_member(*function, "arguments");
    if (fragment != nullptr) accumulator.arguments += *fragment;
  }
  if (auto* call = std::get_if<ToolCall>(&content[accumulator.contentIndex])) {
    call->id = accumulator.id;
    call->name = accumulator.name;
    call->arguments = parse_streaming_json(accumulator.arguments);
  }
  if (fragment != nullptr && !fragment->empty()) {
    sender.push(ToolcallDeltaEvent{accumulator.contentIndex, *fragment, snapshot(state)});
  }
}

void apply_finish_reason(ChatStreamState& state, const std::string& reason) {
  state.message.rawStopReason = reason;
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
  state.message.stopReason = StopReason::Error;
  state.message.errorMessage = std::move(message);
  sender.push(ErrorEvent{ErrorReason::Error, state.message});
}

bool finish_reason_optional(const Model& model) {
  if (!model.compat) return false;
  const auto* compat = std::get_if<OpenaiCompletionsCompat>(&*model.compat);
  return compat != nullptr && compat->supportsFinishReason == false;
}

}  // namespace

ChatStreamState new_chat_stream_state(const Model& model, SteadyTime now) {
  ChatStreamState state;
  state.message.api = Api(Api::Kind::OpenaiCompletions);
  state.message.provider = model.provider;
  state.message.model = model.id;
  state.message.stopReason = StopReason::Pending;
  state.message.timestamp = now_millis();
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
  sender.push(ThinkingDeltaEvent{state.thinkingIndex, std::move(delta), snapshot(state)});
}

void parse_chat_chunk(ChatStreamState& state, EventSender& sender, const json::Value& chunk,
                      SteadyTime now) {
  if (const std::string* id = string_member(chunk, "id")) state.message.responseId = *id;
  if (const std::string* model = string_member(chunk, "model")) {
    state.message.responseModel = *model;
  }
  const json::Value* usage = json::find_member(chunk, "usage");
  const bool top_usage = usage != nullptr && !usage->is_null();
  if (top_usage) state.message.usage = map_chat_usage(*usage);

  const json::Value* choices = json::find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const json::Value& choice = (*choices)[0];
  if (!top_usage) {
    if (const json::Value* inner = json::find_member(choice, "usage"); inner && !inner->is_null()) {
      state.message.usage = map_chat_usage(*inner);
    }
  }
  static const json::Value kNoDelta;
  const json::Value* found_delta = json::find_member(choice, "delta");
  const json::Value& delta = found_delta != nullptr ? *found_delta : kNoDelta;

  if (const std::string* text = string_member(delta, "content"); text && !text->empty()) {
    apply_text(state, sender, *text, now);
  }
  for (const std::string_view key : {"reasoning_content", "reasoning", "reasoning_text"}) {
    const json::Value* value = json::find_member(delta, key);
    if (value == nullptr) continue;
    if (value->is_string() && !value->get_ref<const std::string&>().empty()) {
      apply_thinking(state, sender, value->get_ref<const std::string&>(), now);
    }
    break;
  }
  if (const json::Value* calls = json::find_member(delta, "tool_calls");
      calls && calls->is_array()) {
    for (const json::Value& element : *calls) apply_tool_call(state, sender, element, now);
  }
  if (const std::string* reason = string_member(choice, "finish_reason")) {
    apply_finish_reason(state, *reason);
  }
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
  const SteadyTime now = std::chrono::steady_clock::now();
  flush_text_delta(state, sender, now);
  flush_thinking_delta(state, sender, now);
  auto& content = state.message.content;
  if (state.textOpen) {
    const auto* block = std::get_if<TextContent>(&content[state.textIndex]);
    sender.push(TextEndEvent{state.textIndex, block ? block->text : "", snapshot(state)});
  }
  if (state.thinkingOpen) {
    const auto* block = std::get_if<ThinkingContent>(&content[state.thinkingIndex]);
    sender.push(
        ThinkingEndEvent{state.thinkingIndex, block ? block->thinking : "", snapshot(state)});
  }
  for (const auto& [index, accumulator] : state.toolCalls) {
    ToolCall call{accumulator.id, accumulator.name, parse_streaming_json(accumulator.arguments),
                  std::nullopt, std::nullopt};
    if (accumulator.contentIndex < content.size()) content[accumulator.contentIndex] = call;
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
  DoneReason done = DoneReason::Stop;
  switch (reason) {
    case FinishReason::Length:
      state.message.stopReason = StopReason::Length;
      done = DoneReason::Length;
      break;
    case FinishReason::ToolUse:
      state.message.stopReason = StopReason::ToolUse;
      done = DoneReason::ToolUse;
      break;
    default:
      state.message.stopReason = StopReason::Stop;
      break;
  }
  state.message.usage.cost = compute_usage_cost(model.cost, state.message.usage);
  sender.push(DoneEvent{done, state.message});
}

}  // namespace qel::ai
