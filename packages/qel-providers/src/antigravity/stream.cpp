/*
 * Turns the data lines of a streamed answer into message events, with one AntigravityStreamState
 * carried from chunk to chunk. A line is read either straight into fields or into a JSON tree, and
 * both ways meet in apply_chunk, which takes the usage first, then the parts, then the finish
 * reason. Each part becomes text, thinking or a tool call; at most one text or thinking block is
 * open at a time, because each action closes the other kind before it opens its own. Text and
 * thinking deltas are held in the state and sent when the timing rules and the event budget allow,
 * while start and end events must fit the budget or the stream fails. Every event carries a
 * snapshot of the message, so pending usage is synced into it before sizes are counted or a
 * snapshot is taken.
 */
#include "antigravity/stream.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "antigravity/events.hpp"
#include "antigravity/json.hpp"
#include "antigravity/sse.hpp"
#include "antigravity/transport.hpp"
#include "qel/ai/from_value.hpp"
#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"

namespace qel::providers::antigravity {
namespace {

// One static null, so that a reference to it stays valid after the call and can stand where a
// member reference is expected.
const json::Value& null_value() {
  static const json::Value value;
  return value;
}

bool present(const json::Value& value) {
  return !value.is_null();
}

bool non_empty_string(const json::Value& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Keeps "not a number" apart from zero, so that map_usage can fall back to an earlier count in the
// one case and accept the zero in the other.
std::optional<double> number(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

double counter(const json::Value& usage, std::string_view key) {
  return number(js_member(usage, key)).value_or(0.0);
}

// A block in the message's JSON form read as a record, the way the blocks of
// a whole message are read; the message's own wording on failure.
Result<ai::Content> read_block(json::Value block) {
  auto read = ai::read_content_block_value(std::move(block));
  if (!read) return fail("invalid Antigravity message: " + read.error());
  return std::move(*read);
}

// An empty text or thinking block with the signature, as the message's JSON
// form writes it: under `key` when the signature is truthy.
Result<ai::Content> signed_block(std::string_view type, std::string_view text_key,
                                 std::string_view key, const json::Value& signature) {
  json::Value block = json::Value::object();
  block["type"] = type;
  block[text_key] = "";
  if (js_truthy(signature)) block[key] = signature;
  return read_block(std::move(block));
}

Result<ai::Content> text_block(const json::Value& signature) {
  return signed_block("text", "text", "textSignature", signature);
}

Result<ai::Content> thinking_block(const json::Value& signature) {
  return signed_block("thinking", "thinking", "thinkingSignature", signature);
}

// The actions ask this before they close or add any block, so a refused part leaves the blocks of
// the message as they were.
Status admit(AntigravityStreamState& state, std::size_t bytes, bool opens_block) {
  return state.message.admit(bytes, opens_block ? 1 : 0);
}

Status over_budget() {
  return fail(std::string(ai::kEventBudgetExceeded));
}

// Sends an event that cannot wait, carrying `own` bytes beside the message,
// when the event budget can carry it.
template <class Make>
Status emit_required(AntigravityStreamState& state, std::size_t own, ai::EventSender& events,
                     Make make) {
  // The snapshot comes first because taking it syncs the usage, which can change the written size
  // that the cost is computed from.
  auto partial = snapshot_of(state);
  if (!partial) return std::move(partial).take_error();
  if (!state.budget.spend_required(ai::full_event_bytes(state.message.written_bytes(), own))) {
    return over_budget();
  }
  // A full event now stands between the last text delta and the next one, so the next text delta
  // cannot be sent in the compact form.
  state.last_text_delta.reset();
  return emit_event(make(std::move(*partial)), events);
}

template <class Event>
Status emit_start(std::size_t index, AntigravityStreamState& state, ai::EventSender& events) {
  return emit_required(state, state.message.block_written_bytes(index), events,
                       [&](ai::PartialMessage partial) {
                         return Event{index, std::move(partial)};
                       });
}

// Whether a text or thinking block's start can be carried, before the block
// is added.
Status start_fits(AntigravityStreamState& state) {
  // Usage is synced before measuring for the same reason as in emit_required. Asking before the
  // block is added means that a refusal here leaves no block in the message without its start
  // event.
  if (auto synced = sync_usage(state); !synced) return synced;
  if (!state.budget.affords(ai::start_event_bytes(state.message.written_bytes()))) {
    return over_budget();
  }
  return ok_status();
}

// Declared ahead of its definition because close_block has to flush held content, while offer
// itself is defined after the close functions.
enum class Offer { IfDue, Now, Closing };
Status offer(AntigravityStreamState& state, ai::EventSender& events, Offer when);

template <class Event>
Status close_block(std::optional<std::size_t>& open, AntigravityStreamState& state,
                   ai::EventSender& events) {
  if (!open) return ok_status();
  // The held delta must go out while `open` is still set: offer finds its block through the state,
  // and with no block open it throws the held text away. Only then is the index copied and the
  // block marked closed, so the end event always follows the block's last delta.
  if (auto offered = offer(state, events, Offer::Closing); !offered) return offered;
  const std::size_t index = *open;
  open.reset();
  std::string content(state.message.text(index));
  const std::size_t own = ai::json_text_bytes(content) + 2;
  return emit_required(state, own, events, [&](ai::PartialMessage partial) {
    return Event{index, std::move(content), std::move(partial)};
  });
}

// Received content of the open block, `written` bytes of JSON as the
// message counted them: held, and offered at once.
Status hold(AntigravityStreamState& state, std::string_view delta, std::size_t written,
            ai::EventSender& events) {
  // True only for the first content of a block: nothing is held and no delta has been sent since
  // the block's start cleared delta_sent. Later pieces joined to the same held text leave the flag
  // as it is.
  if (state.held.empty() && !state.delta_sent) state.held_first = true;
  state.held += delta;
  // Counted apart from held.size() because escaping makes JSON longer: a line feed is one byte in
  // `held` but two when written as \n. The raw size feeds the timing rules, this one the event
  // cost.
  state.held_bytes += written;
  return offer(state, events, Offer::IfDue);
}

void set_stop_reason(AntigravityStreamState& state, ai::StopReason reason) {
  if (state.message.head().stopReason != reason) state.message.edit_head().stopReason = reason;
}

// A part's values, from its tree or from the fields read off its text.
struct PartView {
  const json::Value& thought;
  json::Value& call;  // "functionCall", whose arguments the answer takes over
  const json::Value& text;
  const json::Value& signature;  // "thoughtSignature"
};

// Needs part.text to be a string; handle_part lets only non-empty strings come this far. The delta
// is appended to the message before it is held, so a snapshot may already show text whose delta
// event has not been sent.
Status text_action(AntigravityStreamState& state, const PartView& part, ai::EventSender& events) {
  const std::string& delta = part.text.get_ref<const std::string&>();
  if (auto admitted = admit(state, delta.size(), !state.text_block); !admitted) return admitted;
  if (auto closed = close_thinking_block(state, events); !closed) return closed;
  const json::Value& signature_in_part = part.signature;
  if (!state.text_block) {
    // The part's own signature wins over one left by an earlier part, and the earlier one is
    // dropped either way, so it can never reach a second block. A signature that is present but
    // not truthy still wins here, and signed_block then leaves it out.
    const json::Value signature = present(signature_in_part)
                                      ? signature_in_part
                                      : state.pending_signature.value_or(json::Value());
    state.pending_signature.reset();
    auto block = text_block(signature);
    if (!block) return std::move(block).take_error();
    if (auto fits = start_fits(state); !fits) return fits;
    state.text_block = state.message.add(std::move(*block));
    state.delta_sent = false;
    if (auto sent = emit_start<ai::TextStartEvent>(*state.text_block, state, events); !sent) {
      return sent;
    }
  }
  const std::size_t written = state.message.append(*state.text_block, delta);
  // A signature may also come with a later piece of an open block. The block built for it has an
  // empty text and brings only the new signature, which replaces the one the block was started
  // with.
  if (js_truthy(signature_in_part)) {
    auto block = text_block(signature_in_part);
    if (!block) return std::move(block).take_error();
    state.message.reshape(*state.text_block, std::move(*block));
  }
  return hold(state, delta, written, events);
}

// Follows the same steps as text_action with one difference: a pending signature is neither used
// nor cleared here. It stays for the next text block or tool call.
Status thinking_action(AntigravityStreamState& state, const PartView& part,
                       ai::EventSender& events) {
  const std::string& delta = part.text.get_ref<const std::string&>();
  if (auto admitted = admit(state, delta.size(), !state.thinking_block); !admitted) {
    return admitted;
  }
  if (auto closed = close_text_block(state, events); !closed) return closed;
  const json::Value& signature = part.signature;
  if (!state.thinking_block) {
    auto block = thinking_block(signature);
    if (!block) return std::move(block).take_error();
    if (auto fits = start_fits(state); !fits) return fits;
    state.thinking_block = state.message.add(std::move(*block));
    state.delta_sent = false;
    if (auto sent = emit_start<ai::ThinkingStartEvent>(*state.thinking_block, state, events);
        !sent) {
      return sent;
    }
  }
  const std::size_t written = state.message.append(*state.thinking_block, delta);
  if (js_truthy(signature)) {
    auto block = thinking_block(signature);
    if (!block) return std::move(block).take_error();
    state.message.reshape(*state.thinking_block, std::move(*block));
  }
  return hold(state, delta, written, events);
}

// What a call adds to the answer's content: its id and name where they are
// texts, and its arguments as JSON text.
std::size_t call_bytes(const json::Value& call) {
  // Has to run before tool_call_action moves the arguments out. An id or name that is not a string
  // adds nothing, and neither does an id that is generated later.
  std::size_t bytes = 0;
  for (const char* key : {"id", "name"}) {
    const json::Value& value = js_member(call, key);
    if (value.is_string()) bytes += value.get_ref<const std::string&>().size();
  }
  const json::Value& args = js_member(call, "args");
  if (present(args)) bytes += json::written_size(args);
  return bytes;
}

// A call arrives whole in one part, so its start and end events are sent back to back and no open
// block is kept in the state for it. Both open blocks are closed before the call is added, which
// keeps the events of different blocks from interleaving.
Status tool_call_action(AntigravityStreamState& state, const PartView& part,
                        ai::EventSender& events) {
  json::Value& call = part.call;
  if (auto admitted = admit(state, call_bytes(call), true); !admitted) return admitted;
  const json::Value& signature_in_part = part.signature;
  json::Value signature = present(signature_in_part)
                              ? signature_in_part
                              : state.pending_signature.value_or(json::Value());
  state.pending_signature.reset();

  json::Value block = json::Value::object();
  block["type"] = "toolCall";
  // Only a missing or null id is replaced by a generated one. An id of any other type is passed on
  // as it is, and read_block decides whether the message can hold it.
  if (present(js_member(call, "id"))) {
    block["id"] = js_member(call, "id");
  } else {
    auto id = random_uuid();
    if (!id) return std::move(id).take_error();
    block["id"] = "call_" + *id;
  }
  block["name"] = present(js_member(call, "name")) ? js_member(call, "name") : json::Value("");
  // The arguments may be long: moved into the block, not copied.
  json::Value* args = json::find_member(call, "args");
  // From here on the arguments in `call` are moved from and must not be read again. Missing or
  // null arguments become an empty object.
  block["arguments"] = args != nullptr && present(*args) ? std::move(*args) : json::Value::object();
  if (js_truthy(signature)) block["thoughtSignature"] = std::move(signature);

  if (auto closed = close_text_block(state, events); !closed) return closed;
  if (auto closed = close_thinking_block(state, events); !closed) return closed;
  auto typed = read_block(std::move(block));
  if (!typed) return std::move(typed).take_error();
  // The end event needs a call of its own, so it is copied out before the block itself is moved
  // into the message.
  ai::ToolCall tool_call = std::get<ai::ToolCall>(*typed);
  const std::size_t index = state.message.add(std::move(*typed));
  if (auto sent = emit_start<ai::ToolcallStartEvent>(index, state, events); !sent) return sent;
  // The call, and its id, name and arguments again at the event's top.
  const std::size_t own = 2 * state.message.block_written_bytes(index);
  if (auto sent = emit_required(
          state, own, events,
          [&](ai::PartialMessage partial) {
            return ai::ToolcallEndEvent{index, std::move(tool_call), std::move(partial)};
          });
      !sent) {
    return sent;
  }
  // Set after both events, so the snapshots of an answer's first call still show the earlier stop
  // reason. Once set it lasts: the finish step in apply_chunk does not replace ToolUse.
  set_stop_reason(state, ai::StopReason::ToolUse);
  return ok_status();
}

Status handle_part(AntigravityStreamState& state, const PartView& part, ai::EventSender& events) {
  const bool thought = js_truthy(part.thought);
  const bool call = js_truthy(part.call);
  const json::Value& text = part.text;
  const json::Value& signature = part.signature;
  // A part with nothing but a signature makes no event. It signs the open text block if there is
  // one; otherwise it waits as the pending signature for the next text block or call, even while a
  // thinking block is open.
  if (!thought && !call && !js_truthy(text) && js_truthy(signature)) {
    if (state.text_block) {
      auto block = text_block(signature);
      if (!block) return std::move(block).take_error();
      state.message.reshape(*state.text_block, std::move(*block));
    } else {
      state.pending_signature = signature;
    }
    return ok_status();
  }
  // A thought without text opens no block, but its signature is kept. For example, a thought with
  // an empty text and signature "s", followed by a text part "Hi" without one, starts a text block
  // signed "s" if no text block was open.
  if (thought && !js_truthy(text) && js_truthy(signature)) state.pending_signature = signature;
  // A call is looked at before the text, so text in the same part is not used. Text that is empty
  // or not a string ends the part without an event.
  if (call) return tool_call_action(state, part, events);
  if (!non_empty_string(text)) return ok_status();
  if (thought) return thinking_action(state, part, events);
  return text_action(state, part, events);
}

// Only "gpt-oss" is looked for, and no character outside ASCII lower-cases
// into one of its letters, so ASCII lower-casing gives the Unicode answer.
bool model_is_gpt_oss(const json::Value& model) {
  const json::Value& id = js_member(model, "id");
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
  // Read as a record once, here: the model's names may be of any JSON type,
  // and a message they leave unreadable fails every event alike.
  json::Value head = json::Value::object();
  head["role"] = "assistant";
  head["content"] = json::Value::array();
  head["api"] = js_member(model, "api");
  head["provider"] = js_member(model, "provider");
  head["model"] = js_member(model, "id");
  // Copied, because the same zeros also become state.usage, the JSON form that map_usage updates
  // and sync_usage reads back into the message.
  head["usage"] = usage;
  head["stopReason"] = "stop";
  head["timestamp"] = timestamp_ms;
  auto message = convert_stream_message(head);
  if (message) {
    state.message = ai::PartialBuilder(std::move(*message));
  } else {
    state.unreadable = message.error();
  }
  state.usage = std::move(usage);
  state.model = model;
  return state;
}

Status sync_usage(AntigravityStreamState& state) {
  // This is where a head that could not be read comes to light: every snapshot passes through
  // here, so no event can be sent for such a message.
  if (state.unreadable) return fail(*state.unreadable);
  if (!state.usage_changed) return ok_status();
  auto usage = ai::read_usage_value(state.usage);
  if (!usage) return fail("invalid Antigravity message: " + usage.error());
  // Cleared only after the usage was read, so a usage that cannot be read fails again at the next
  // attempt instead of being passed over.
  state.usage_changed = false;
  if (state.message.head().usage != *usage) state.message.edit_head().usage = std::move(*usage);
  return ok_status();
}

Result<ai::PartialMessage> snapshot_of(AntigravityStreamState& state) {
  if (auto synced = sync_usage(state); !synced) return std::move(synced).take_error();
  return state.message.snapshot();
}

// Updates `s` in place and returns whether there was any metadata. Counts absent from the metadata
// keep their earlier values, so a later chunk may report only some of them.
bool map_usage(const json::Value& model, json::Value& s, const json::Value* metadata) {
  if (metadata == nullptr || !js_truthy(*metadata)) return false;
  const json::Value& u = *metadata;

  const double cached =
      number(js_member(u, "cachedContentTokenCount")).value_or(counter(s, "cacheRead"));
  // The prompt count includes cached tokens, and they are stored apart: prompt 1000 with 200
  // cached gives input 800 and cacheRead 200. If the next metadata has neither count, 800 + 200
  // restores the 1000 and the result is unchanged. With more cached than prompt tokens, input
  // stops at 0.
  const double prompt = number(js_member(u, "promptTokenCount"))
                            .value_or(counter(s, "input") + counter(s, "cacheRead"));
  s["input"] = js_number_to_json(std::max(prompt - cached, 0.0));
  // Either count rewrites the output, the missing one taken as 0: thoughts 30 alone gives output
  // 30, not 30 added to the earlier value. With neither present the output stays.
  if (json::find_member(u, "candidatesTokenCount") != nullptr ||
      json::find_member(u, "thoughtsTokenCount") != nullptr) {
    s["output"] = js_number_to_json(number(js_member(u, "candidatesTokenCount")).value_or(0.0) +
                                    number(js_member(u, "thoughtsTokenCount")).value_or(0.0));
  }
  s["cacheRead"] = js_number_to_json(cached);
  const double input = counter(s, "input");
  const double out = counter(s, "output");
  const double cache_read = counter(s, "cacheRead");
  const double cache_write = counter(s, "cacheWrite");
  s["totalTokens"] = js_number_to_json(((input + out) + cache_read) + cache_write);

  const json::Value* rates = &js_member(model, "cost");
  const json::Value& tiers = js_member(*rates, "tiers");
  if (tiers.is_array() && !tiers.empty()) {
    const double prompt_total = (cached + input) + cache_write;
    // The tier with the highest threshold strictly below the prompt total wins, whatever the order
    // of the list. With thresholds 100000 and 200000, a total of 250000 takes the second and
    // exactly 200000 the first. Starting at -1 lets a threshold of 0 match. The chosen tier
    // replaces the base rates as a whole, so a rate it lacks counts as 0.
    double best = -1;
    const json::Value* chosen = rates;
    for (const json::Value& tier : tiers) {
      const auto above = number(js_member(tier, "inputTokensAbove"));
      if (above && prompt_total > *above && *above > best) {
        chosen = &tier;
        best = *above;
      }
    }
    rates = chosen;
  }
  const auto rate = [&](std::string_view key) {
    return number(js_member(*rates, key)).value_or(0.0);
  };
  // Rates are per million tokens: a rate of 3 for 800 tokens costs 0.0024. Floating-point results
  // depend on grouping, so rearranging these products and sums can change the last digits.
  const double input_cost = (rate("input") / 1000000) * input;
  const double output_cost = (rate("output") / 1000000) * out;
  const double cache_read_cost = (rate("cacheRead") / 1000000) * cache_read;
  // The one-hour tokens are a share of cacheWrite and are charged at twice the input rate. With
  // cacheWrite 1000, of which 400 for one hour, an input rate of 3 and a cacheWrite rate of 3.75,
  // the cost is (600 * 3.75 + 400 * 6) / 1000000 = 0.00465.
  const double hour = number(js_member(s, "cacheWrite1h")).value_or(0.0);
  const auto input_rate = number(js_member(*rates, "input"));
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
  return true;
}

std::optional<std::string> stream_error_message(const json::Value& chunk) {
  constexpr std::string_view kPrefix = "Antigravity stream error";
  // The key alone makes the chunk an error, so a null error gives the bare prefix. An object with
  // status "S", code 429, a detail reason "R" and message "m" gives "Antigravity stream error (S,
  // code 429, R): m".
  if (json::find_member(chunk, "error") != nullptr) {
    const json::Value& e = chunk["error"];
    if (e.is_string()) return std::string(kPrefix) + ": " + e.get<std::string>();
    if (!e.is_object()) return std::string(kPrefix);
    std::vector<std::string> details;
    const json::Value& status = js_member(e, "status");
    if (status.is_string()) details.push_back(status.get<std::string>());
    const json::Value& code = js_member(e, "code");
    if (code.is_number() || code.is_string()) details.push_back("code " + js_string(code));
    const json::Value& list = js_member(e, "details");
    if (list.is_array()) {
      for (const json::Value& element : list) {
        // Elements without a string reason are passed over, and the first one that has it ends the
        // search. If that reason is empty or already listed, nothing is added and later elements
        // are still not tried.
        const json::Value& reason = js_member(element, "reason");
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
    const json::Value& message = js_member(e, "message");
    if (non_empty_string(message)) out += ": " + message.get<std::string>();
    return out;
  }
  const json::Value& feedback = js_member(chunk, "promptFeedback");
  const json::Value& reason = js_member(feedback, "blockReason");
  const json::Value& message = js_member(feedback, "blockReasonMessage");
  // Either member is enough to count as a block, and the text then holds just the ones that are
  // there. Without both, the chunk is not an error.
  if (!non_empty_string(reason) && !non_empty_string(message)) return std::nullopt;
  std::string out = "Antigravity prompt blocked";
  if (non_empty_string(reason)) out += " (" + reason.get<std::string>() + ")";
  if (non_empty_string(message)) out += ": " + message.get<std::string>();
  return out;
}

Status close_text_block(AntigravityStreamState& state, ai::EventSender& events) {
  return close_block<ai::TextEndEvent>(state.text_block, state, events);
}

Status close_thinking_block(AntigravityStreamState& state, ai::EventSender& events) {
  return close_block<ai::ThinkingEndEvent>(state.thinking_block, state, events);
}

namespace {

// IfDue: when the rules say it is due and the budget affords it beside what
// the open block still needs. Now: when the budget affords it so. Closing:
// as the block's last delta before its end, which the reserve kept room
// for; it fails the stream only where even so it does not fit.
Status offer(AntigravityStreamState& state, ai::EventSender& events, Offer when) {
  if (state.held.empty()) return ok_status();
  const std::optional<std::size_t> open =
      state.text_block ? state.text_block : state.thinking_block;
  // Held content without an open block has no index to be sent under, so it is dropped.
  if (!open) {
    state.held.clear();
    state.held_bytes = 0;
    return ok_status();
  }
  if (auto synced = sync_usage(state); !synced) return synced;
  const bool text = state.text_block.has_value();
  // The compact form is for a text delta that directly follows another of the same block, when
  // that block has only grown since. It must be decided before the new snapshot below, because the
  // comparison is with the last one taken.
  const bool compact =
      text && state.last_text_delta == *open && state.message.only_grew_since_snapshot(*open);
  if (when == Offer::IfDue) {
    ai::HeldContent held;
    held.bytes = state.held.size();
    held.message_bytes = state.message.content_bytes();
    held.compact_only = compact;
    held.compact_at_once = true;
    held.first_of_block = state.held_first;
    held.last = state.last_flush;
    if (!ai::held_content_due(held, state.now)) return ok_status();
  }
  const std::size_t message = state.message.written_bytes();
  const std::size_t own = state.held_bytes + 2;
  const std::size_t cost =
      compact ? ai::compact_event_bytes(own) : ai::full_event_bytes(message, own);
  // An ordinary delta leaves room for the events that end the block. If it does not fit beside
  // them, that is no failure: the text stays held and goes out with a later offer. Closing uses up
  // that room, so there the lack of budget is an error.
  const std::size_t reserve = when == Offer::Closing ? 0 : ai::structure_reserve(1, message);
  if (!state.budget.affords(cost, reserve)) {
    return when == Offer::Closing ? over_budget() : ok_status();
  }
  state.budget.spend(cost);
  // The held state is emptied here, once the cost is spent and nothing but the snapshot and the
  // sending is left.
  std::string delta = std::exchange(state.held, {});
  state.held_bytes = 0;
  state.held_first = false;
  state.delta_sent = true;
  state.last_flush = state.now;
  auto partial = snapshot_of(state);
  if (!partial) return std::move(partial).take_error();
  if (text) {
    state.last_text_delta = *open;
    return emit_event(ai::TextDeltaEvent{*open, std::move(delta), std::move(*partial)}, events);
  }
  state.last_text_delta.reset();
  return emit_event(ai::ThinkingDeltaEvent{*open, std::move(delta), std::move(*partial)}, events);
}

}  // namespace

// Success does not mean that anything was sent. Even with `if_due` false, which skips the timing
// rules, text the budget cannot afford stays held.
Status offer_held(AntigravityStreamState& state, ai::EventSender& events, bool if_due) {
  return offer(state, events, if_due ? Offer::IfDue : Offer::Now);
}

std::optional<ai::SteadyTime> held_due(const AntigravityStreamState& state) {
  if (state.held.empty()) return std::nullopt;
  // Counted from the last flush, not from the arrival of the text, so the time may already have
  // passed. It also does not move when the budget keeps the text held.
  return state.last_flush + ai::kFlushInterval;
}

namespace {

// What every chunk does once its fields are read: the usage first, then,
// unless the answer already finished, each part and the finish.
template <class EachPart>
Result<ChunkOutcome> apply_chunk(AntigravityStreamState& state, const json::Value* usage,
                                 EachPart each_part, const json::Value& finish,
                                 ai::EventSender& events) {
  // Usage comes first so that the events of this very chunk carry it. It is also all that counts
  // once the answer has finished: the parts of such a chunk are ignored, and the stream is done as
  // soon as usage arrives.
  const bool has_usage = map_usage(state.model, state.usage, usage);
  if (has_usage) state.usage_changed = true;
  if (state.finish_reason) return has_usage ? ChunkOutcome::Done : ChunkOutcome::AwaitUsage;

  if (auto handled = each_part(); !handled) return std::move(handled).take_error();

  if (!js_truthy(finish)) return ChunkOutcome::Continue;
  if (auto closed = close_text_block(state, events); !closed) return std::move(closed).take_error();
  if (auto closed = close_thinking_block(state, events); !closed) {
    return std::move(closed).take_error();
  }
  // An answer with a tool call keeps ToolUse whatever reason the service gives. Otherwise
  // "MAX_TOKENS" becomes Length, and any other truthy value becomes Stop.
  if (state.message.head().stopReason != ai::StopReason::ToolUse) {
    const bool max_tokens =
        finish.is_string() && finish.get_ref<const std::string&>() == "MAX_TOKENS";
    set_stop_reason(state, max_tokens ? ai::StopReason::Length : ai::StopReason::Stop);
  }
  state.finish_reason = js_string(finish);
  // For these models the usage may follow in a chunk after the finish, so the answer waits for it
  // when this chunk had none. Other models are done here, with or without usage.
  if (model_is_gpt_oss(state.model))
    return has_usage ? ChunkOutcome::Done : ChunkOutcome::AwaitUsage;
  return ChunkOutcome::Done;
}

Result<ChunkOutcome> handle_response_fields(AntigravityStreamState& state, const ChunkFields& chunk,
                                            ai::EventSender& events) {
  const auto each_part = [&]() -> Status {
    for (const PartFields& part : chunk.parts) {
      // Parts in this form are handled as having no call. PartView needs something to refer to, so
      // a null takes its place.
      json::Value no_call;
      const PartView view{part.thought, no_call, part.text, part.signature};
      if (auto handled = handle_part(state, view, events); !handled) return handled;
    }
    return ok_status();
  };
  return apply_chunk(state, chunk.has_usage ? &chunk.usage : nullptr, each_part, chunk.finish,
                     events);
}

}  // namespace

// Takes the chunk by value because tool calls move their arguments out of it. The error checks
// come before the usage is read, so a chunk that reports an error changes nothing in the state.
Result<ChunkOutcome> handle_response_chunk(AntigravityStreamState& state, json::Value chunk,
                                           ai::EventSender& events) {
  if (chunk.is_null()) return fail("Cannot read properties of null (reading 'error')");
  if (auto error = stream_error_message(chunk)) return fail(std::move(*error));
  const json::Value* usage = json::find_member(chunk, "usageMetadata");
  json::Value* candidates = json::find_member(chunk, "candidates");
  // Only the first candidate is used. A missing level on the way down leaves the pointers after it
  // null, which skips the parts but still lets usage, and a finish reason if there is a candidate,
  // take effect.
  json::Value* candidate = candidates != nullptr && candidates->is_array() && !candidates->empty()
                               ? &(*candidates)[0]
                               : nullptr;
  json::Value* content = candidate ? json::find_member(*candidate, "content") : nullptr;
  json::Value* parts = content ? json::find_member(*content, "parts") : nullptr;
  const auto each_part = [&]() -> Status {
    if (parts == nullptr || !parts->is_array()) return ok_status();
    for (json::Value& part : *parts) {
      // Parts before the null one have been handled by now, and events they sent are not taken
      // back.
      if (part.is_null()) return fail("Cannot read properties of null (reading 'thought')");
      json::Value no_call;
      json::Value* call = json::find_member(part, "functionCall");
      const PartView view{js_member(part, "thought"), call ? *call : no_call,
                          js_member(part, "text"), js_member(part, "thoughtSignature")};
      if (auto handled = handle_part(state, view, events); !handled) return handled;
    }
    return ok_status();
  };
  return apply_chunk(state, usage, each_part,
                     candidate ? js_member(*candidate, "finishReason") : null_value(), events);
}

std::optional<Result<ChunkOutcome>> handle_data_line(AntigravityStreamState& state,
                                                     ChunkReading& reading, std::string_view data,
                                                     ai::EventSender& events, bool* read_off_text) {
  // The direct reading is tried first and saves building a tree. Its path looks for no error or
  // prompt block and carries no function call; chunks with any of these are handled through the
  // tree.
  const bool off_text = read_chunk_text(reading.reader, data, reading.fields);
  if (read_off_text != nullptr) *read_off_text = off_text;
  if (off_text) return handle_response_fields(state, reading.fields, events);
  auto parsed = json::parse(data);
  // No value means that the line was not JSON and can be skipped, which a caller must keep apart
  // from a failed result, where the stream itself has failed.
  if (!parsed) return std::nullopt;
  return handle_response_chunk(state, unwrap_response(std::move(*parsed)), events);
}

}  // namespace qel::providers::antigravity
