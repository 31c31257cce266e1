#include "antigravity/stream.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "antigravity/events.hpp"
#include "antigravity/json.hpp"
#include "antigravity/transport.hpp"
#include "qel/ai/from_value.hpp"

namespace qel::providers::antigravity {
namespace {

const json::Value& null_value() {
  static const json::Value value;
  return value;
}

// A key of an object; null for a missing key or a value that is not an
// object, as JavaScript property access gives undefined there.
const json::Value& get(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  const auto found = object.find(key);
  return found == object.end() ? null_value() : *found;
}

bool has_key(const json::Value& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

bool present(const json::Value& value) {
  return !value.is_null();
}

bool non_empty_string(const json::Value& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::optional<double> number(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

double counter(const json::Value& usage, std::string_view key) {
  return number(get(usage, key)).value_or(0.0);
}

// Every key of the message but its content, which stands empty.
json::Value head_of(const json::Value& output) {
  json::Value head = json::Value::object();
  for (const auto& [key, value] : output.items()) {
    head[key] = key == "content" ? json::Value::array() : value;
  }
  return head;
}

// Whether `head` is head_of(output), compared in place: most events leave
// the head as it was.
bool same_head(const json::Value& output, const json::Value& head) {
  if (!output.is_object() || !head.is_object() || output.size() != head.size()) return false;
  auto theirs = head.begin();
  for (auto ours = output.begin(); ours != output.end(); ++ours, ++theirs) {
    if (ours.key() != theirs.key()) return false;
    if (ours.key() == "content") continue;
    if (*ours != *theirs) return false;
  }
  return true;
}

// A block of the message as a record, read with the message's head; a text
// or thinking block without its text, which the typed message holds apart.
Result<ai::Content> typed_block(const json::Value& output, const json::Value& block) {
  json::Value message = head_of(output);
  json::Value shape = json::Value::object();
  for (const auto& [key, value] : block.items()) {
    shape[key] =
        (key == "text" || key == "thinking") && value.is_string() ? json::Value("") : value;
  }
  message["content"].push_back(std::move(shape));
  auto read = convert_stream_message(message);
  if (!read) return std::move(read).take_error();
  return std::move(read->content.at(0));
}

Status add_typed_block(AntigravityStreamState& state, const json::Value& block) {
  auto typed = typed_block(state.output, block);
  if (!typed) return std::move(typed).take_error();
  state.typed.add(std::move(*typed));
  return ok_status();
}

Status reshape_typed_block(AntigravityStreamState& state, std::size_t index) {
  auto typed = typed_block(state.output, state.output["content"][index]);
  if (!typed) return std::move(typed).take_error();
  state.typed.reshape(index, std::move(*typed));
  return ok_status();
}

Status push(ai::AssistantMessageEvent event, ai::EventSender& events) {
  if (!events.push(std::move(event))) return fail(std::string(kStreamClosed));
  return ok_status();
}

template <class Event>
Status emit_start(std::size_t index, AntigravityStreamState& state, ai::EventSender& events) {
  auto partial = typed_snapshot(state);
  if (!partial) return std::move(partial).take_error();
  return push(Event{index, std::move(*partial)}, events);
}

template <class Event>
Status emit_text(std::size_t index, std::string text, AntigravityStreamState& state,
                 ai::EventSender& events) {
  auto partial = typed_snapshot(state);
  if (!partial) return std::move(partial).take_error();
  return push(Event{index, std::move(text), std::move(*partial)}, events);
}

template <class Event>
Status close_block(std::optional<std::size_t>& open, std::string_view key,
                   AntigravityStreamState& state, ai::EventSender& events) {
  if (!open) return ok_status();
  const std::size_t index = *open;
  open.reset();
  const json::Value& content = state.output["content"];
  const json::Value& text = index < content.size() ? get(content[index], key) : null_value();
  return emit_text<Event>(index, text.is_string() ? text.get<std::string>() : std::string(), state,
                          events);
}

json::Value& content_of(AntigravityStreamState& state) {
  return state.output["content"];
}

Status text_action(AntigravityStreamState& state, const json::Value& part,
                   ai::EventSender& events) {
  if (auto closed = close_thinking_block(state, events); !closed) return closed;
  const json::Value& signature_in_part = get(part, "thoughtSignature");
  json::Value& content = content_of(state);
  if (!state.text_block) {
    json::Value signature = present(signature_in_part)
                                ? signature_in_part
                                : state.pending_signature.value_or(json::Value());
    state.pending_signature.reset();
    json::Value block = json::Value::object();
    block["type"] = "text";
    block["text"] = "";
    if (js_truthy(signature)) block["textSignature"] = std::move(signature);
    state.text_block = content.size();
    content.push_back(std::move(block));
    if (auto added = add_typed_block(state, content.back()); !added) return added;
    if (auto sent = emit_start<ai::TextStartEvent>(*state.text_block, state, events); !sent) {
      return sent;
    }
  }
  const std::string& delta = get(part, "text").get_ref<const std::string&>();
  json::Value& block = content[*state.text_block];
  block["text"].get_ref<std::string&>() += delta;
  state.typed.append(*state.text_block, delta);
  if (js_truthy(signature_in_part)) {
    block["textSignature"] = signature_in_part;
    if (auto reshaped = reshape_typed_block(state, *state.text_block); !reshaped) return reshaped;
  }
  return emit_text<ai::TextDeltaEvent>(*state.text_block, delta, state, events);
}

Status thinking_action(AntigravityStreamState& state, const json::Value& part,
                       ai::EventSender& events) {
  if (auto closed = close_text_block(state, events); !closed) return closed;
  const json::Value& signature = get(part, "thoughtSignature");
  json::Value& content = content_of(state);
  if (!state.thinking_block) {
    json::Value block = json::Value::object();
    block["type"] = "thinking";
    block["thinking"] = "";
    if (js_truthy(signature)) block["thinkingSignature"] = signature;
    state.thinking_block = content.size();
    content.push_back(std::move(block));
    if (auto added = add_typed_block(state, content.back()); !added) return added;
    if (auto sent = emit_start<ai::ThinkingStartEvent>(*state.thinking_block, state, events);
        !sent) {
      return sent;
    }
  }
  const std::string& delta = get(part, "text").get_ref<const std::string&>();
  json::Value& block = content[*state.thinking_block];
  block["thinking"].get_ref<std::string&>() += delta;
  state.typed.append(*state.thinking_block, delta);
  if (js_truthy(signature)) {
    block["thinkingSignature"] = signature;
    if (auto reshaped = reshape_typed_block(state, *state.thinking_block); !reshaped) {
      return reshaped;
    }
  }
  return emit_text<ai::ThinkingDeltaEvent>(*state.thinking_block, delta, state, events);
}

Status tool_call_action(AntigravityStreamState& state, const json::Value& part,
                        ai::EventSender& events) {
  const json::Value& call = get(part, "functionCall");
  const json::Value& signature_in_part = get(part, "thoughtSignature");
  json::Value signature = present(signature_in_part)
                              ? signature_in_part
                              : state.pending_signature.value_or(json::Value());
  state.pending_signature.reset();

  json::Value block = json::Value::object();
  block["type"] = "toolCall";
  if (present(get(call, "id"))) {
    block["id"] = get(call, "id");
  } else {
    auto id = random_uuid();
    if (!id) return std::move(id).take_error();
    block["id"] = "call_" + *id;
  }
  block["name"] = present(get(call, "name")) ? get(call, "name") : json::Value("");
  block["arguments"] = present(get(call, "args")) ? get(call, "args") : json::Value::object();
  if (js_truthy(signature)) block["thoughtSignature"] = std::move(signature);

  if (auto closed = close_text_block(state, events); !closed) return closed;
  if (auto closed = close_thinking_block(state, events); !closed) return closed;
  json::Value& content = content_of(state);
  const std::size_t index = content.size();
  content.push_back(block);
  if (auto added = add_typed_block(state, block); !added) return added;
  if (auto sent = emit_start<ai::ToolcallStartEvent>(index, state, events); !sent) return sent;
  auto typed_call = ai::read_tool_call_value(std::move(block));
  if (!typed_call) return fail("invalid Antigravity tool call: " + typed_call.error());
  auto partial = typed_snapshot(state);
  if (!partial) return std::move(partial).take_error();
  if (auto sent =
          push(ai::ToolcallEndEvent{index, std::move(*typed_call), std::move(*partial)}, events);
      !sent) {
    return sent;
  }
  state.output["stopReason"] = "toolUse";
  return ok_status();
}

Status handle_part(AntigravityStreamState& state, const json::Value& part,
                   ai::EventSender& events) {
  if (part.is_null()) return fail("Cannot read properties of null (reading 'thought')");
  const bool thought = js_truthy(get(part, "thought"));
  const bool call = js_truthy(get(part, "functionCall"));
  const json::Value& text = get(part, "text");
  const json::Value& signature = get(part, "thoughtSignature");
  if (!thought && !call && !js_truthy(text) && js_truthy(signature)) {
    if (state.text_block) {
      content_of(state)[*state.text_block]["textSignature"] = signature;
      return reshape_typed_block(state, *state.text_block);
    } else {
      state.pending_signature = signature;
    }
    return ok_status();
  }
  if (thought && !js_truthy(text) && js_truthy(signature)) state.pending_signature = signature;
  if (call) return tool_call_action(state, part, events);
  if (!non_empty_string(text)) return ok_status();
  if (thought) return thinking_action(state, part, events);
  return text_action(state, part, events);
}

// Only "gpt-oss" is looked for, and no character outside ASCII lower-cases
// into one of its letters, so ASCII lower-casing gives the Unicode answer.
bool model_is_gpt_oss(const json::Value& model) {
  const json::Value& id = get(model, "id");
  if (!id.is_string()) return false;
  std::string lower = id.get<std::string>();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return is_gpt_oss(lower);
}

}  // namespace

AntigravityStreamState partial_message(const json::Value& model, int64_t timestamp_ms) {
  AntigravityStreamState state;
  json::Value usage_cost = json::Value::object();
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite", "total"}) {
    usage_cost[key] = 0;
  }
  json::Value usage = json::Value::object();
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite", "totalTokens"}) {
    usage[key] = 0;
  }
  usage["cost"] = std::move(usage_cost);
  state.output = json::Value::object();
  state.output["role"] = "assistant";
  state.output["content"] = json::Value::array();
  state.output["api"] = get(model, "api");
  state.output["provider"] = get(model, "provider");
  state.output["model"] = get(model, "id");
  state.output["usage"] = std::move(usage);
  state.output["stopReason"] = "stop";
  state.output["timestamp"] = timestamp_ms;
  state.model = model;
  return state;
}

bool js_truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return false;
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN cannot come out of a JSON text
    case json::Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

bool is_not_tool_use(const json::Value& value) {
  return !(value.is_string() && value.get_ref<const std::string&>() == "toolUse");
}

void map_usage(const json::Value& model, json::Value& output, const json::Value* usage_metadata) {
  if (usage_metadata == nullptr || !js_truthy(*usage_metadata)) return;
  const json::Value& u = *usage_metadata;
  json::Value& s = output["usage"];

  const double cached = number(get(u, "cachedContentTokenCount")).value_or(counter(s, "cacheRead"));
  const double prompt =
      number(get(u, "promptTokenCount")).value_or(counter(s, "input") + counter(s, "cacheRead"));
  s["input"] = js_number_to_json(std::max(prompt - cached, 0.0));
  if (has_key(u, "candidatesTokenCount") || has_key(u, "thoughtsTokenCount")) {
    s["output"] = js_number_to_json(number(get(u, "candidatesTokenCount")).value_or(0.0) +
                                    number(get(u, "thoughtsTokenCount")).value_or(0.0));
  }
  s["cacheRead"] = js_number_to_json(cached);
  const double input = counter(s, "input");
  const double out = counter(s, "output");
  const double cache_read = counter(s, "cacheRead");
  const double cache_write = counter(s, "cacheWrite");
  s["totalTokens"] = js_number_to_json(((input + out) + cache_read) + cache_write);

  const json::Value* rates = &get(model, "cost");
  const json::Value& tiers = get(*rates, "tiers");
  if (tiers.is_array() && !tiers.empty()) {
    const double prompt_total = (cached + input) + cache_write;
    double best = -1;
    const json::Value* chosen = rates;
    for (const json::Value& tier : tiers) {
      const auto above = number(get(tier, "inputTokensAbove"));
      if (above && prompt_total > *above && *above > best) {
        chosen = &tier;
        best = *above;
      }
    }
    rates = chosen;
  }
  const auto rate = [&](std::string_view key) { return number(get(*rates, key)).value_or(0.0); };
  const double input_cost = (rate("input") / 1000000) * input;
  const double output_cost = (rate("output") / 1000000) * out;
  const double cache_read_cost = (rate("cacheRead") / 1000000) * cache_read;
  const double hour = number(get(s, "cacheWrite1h")).value_or(0.0);
  const auto input_rate = number(get(*rates, "input"));
  const double hour_rate = input_rate ? 2 * *input_rate : 0.0;
  const double cache_write_cost =
      ((cache_write - hour) * rate("cacheWrite") + hour * hour_rate) / 1000000;
  json::Value& cost = s["cost"];
  cost["input"] = js_number_to_json(input_cost);
  cost["output"] = js_number_to_json(output_cost);
  cost["cacheRead"] = js_number_to_json(cache_read_cost);
  cost["cacheWrite"] = js_number_to_json(cache_write_cost);
  cost["total"] = js_number_to_json(
      ((((0.0 + input_cost) + output_cost) + cache_read_cost) + cache_write_cost));
}

std::optional<std::string> stream_error_message(const json::Value& chunk) {
  constexpr std::string_view kPrefix = "Antigravity stream error";
  if (has_key(chunk, "error")) {
    const json::Value& e = chunk["error"];
    if (e.is_string()) return std::string(kPrefix) + ": " + e.get<std::string>();
    if (!e.is_object()) return std::string(kPrefix);
    std::vector<std::string> details;
    const json::Value& status = get(e, "status");
    if (status.is_string()) details.push_back(status.get<std::string>());
    const json::Value& code = get(e, "code");
    if (code.is_number() || code.is_string()) details.push_back("code " + js_string(code));
    const json::Value& list = get(e, "details");
    if (list.is_array()) {
      for (const json::Value& element : list) {
        const json::Value& reason = get(element, "reason");
        if (!reason.is_string()) continue;
        const std::string& text = reason.get_ref<const std::string&>();
        if (!text.empty() && std::find(details.begin(), details.end(), text) == details.end()) {
          details.push_back(text);
        }
        break;
      }
    }
    std::string out(kPrefix);
    if (!details.empty()) {
      out += " (";
      for (std::size_t i = 0; i < details.size(); ++i) {
        if (i) out += ", ";
        out += details[i];
      }
      out += ")";
    }
    const json::Value& message = get(e, "message");
    if (non_empty_string(message)) out += ": " + message.get<std::string>();
    return out;
  }
  const json::Value& feedback = get(chunk, "promptFeedback");
  const json::Value& reason = get(feedback, "blockReason");
  const json::Value& message = get(feedback, "blockReasonMessage");
  if (!non_empty_string(reason) && !non_empty_string(message)) return std::nullopt;
  std::string out = "Antigravity prompt blocked";
  if (non_empty_string(reason)) out += " (" + reason.get<std::string>() + ")";
  if (non_empty_string(message)) out += ": " + message.get<std::string>();
  return out;
}

Status close_text_block(AntigravityStreamState& state, ai::EventSender& events) {
  return close_block<ai::TextEndEvent>(state.text_block, "text", state, events);
}

Status close_thinking_block(AntigravityStreamState& state, ai::EventSender& events) {
  return close_block<ai::ThinkingEndEvent>(state.thinking_block, "thinking", state, events);
}

Result<ai::PartialMessage> typed_snapshot(AntigravityStreamState& state) {
  if (!same_head(state.output, state.typed_head)) {
    json::Value head = head_of(state.output);
    auto message = convert_stream_message(head);
    if (!message) return std::move(message).take_error();
    state.typed.edit_head() = std::move(*message);
    state.typed_head = std::move(head);
  }
  return state.typed.snapshot();
}

Result<ChunkOutcome> handle_response_chunk(AntigravityStreamState& state, const json::Value& chunk,
                                           ai::EventSender& events) {
  if (chunk.is_null()) return fail("Cannot read properties of null (reading 'error')");
  if (auto error = stream_error_message(chunk)) return fail(std::move(*error));
  const json::Value* usage = has_key(chunk, "usageMetadata") ? &chunk["usageMetadata"] : nullptr;
  map_usage(state.model, state.output, usage);
  const bool has_usage = usage != nullptr && js_truthy(*usage);
  if (state.finish_reason) return has_usage ? ChunkOutcome::Done : ChunkOutcome::AwaitUsage;

  const json::Value& candidates = get(chunk, "candidates");
  const json::Value& candidate =
      candidates.is_array() && !candidates.empty() ? candidates[0] : null_value();
  const json::Value& parts = get(get(candidate, "content"), "parts");
  if (parts.is_array()) {
    for (const json::Value& part : parts) {
      if (auto handled = handle_part(state, part, events); !handled) {
        return std::move(handled).take_error();
      }
    }
  }

  const json::Value& finish = get(candidate, "finishReason");
  if (!js_truthy(finish)) return ChunkOutcome::Continue;
  if (auto closed = close_text_block(state, events); !closed) return std::move(closed).take_error();
  if (auto closed = close_thinking_block(state, events); !closed) {
    return std::move(closed).take_error();
  }
  if (is_not_tool_use(state.output["stopReason"])) {
    const bool max_tokens =
        finish.is_string() && finish.get_ref<const std::string&>() == "MAX_TOKENS";
    state.output["stopReason"] = max_tokens ? "length" : "stop";
  }
  state.finish_reason = js_string(finish);
  if (model_is_gpt_oss(state.model))
    return has_usage ? ChunkOutcome::Done : ChunkOutcome::AwaitUsage;
  return ChunkOutcome::Done;
}

}  // namespace qel::providers::antigravity
