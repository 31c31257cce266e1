/*
 * Turns stream events into the JSON the host receives and decides when a text delta can go out in
 * a short form without its partial message. The decision compares the event's snapshot with the
 * previous one kept in EventJsonState, then replaces that snapshot. It must therefore see the
 * events of one stream once each and in order, with a state that belongs to that stream.
 */
#include "qel/sdk/provider/event_json.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "qel/json/member.hpp"

namespace qel::sdk::provider {
namespace {

// Compares the fields outside the content by value, for two snapshots whose heads are equal but
// not shared.
bool same_head(const ai::AssistantMessage& before, const ai::AssistantMessage& now) {
  return before.api.text() == now.api.text() && before.provider == now.provider &&
         before.model == now.model && before.responseModel == now.responseModel &&
         before.responseId == now.responseId && before.usage == now.usage &&
         before.stopReason == now.stopReason && before.deferred == now.deferred &&
         before.errorMessage == now.errorMessage && before.rawStopReason == now.rawStopReason &&
         before.endTurn == now.endTurn && before.timestamp == now.timestamp;
}

// Whether `now` is `before` with exactly `delta` appended to text block
// `index`, and nothing else changed. Snapshots of one stream share what did
// not change, so identity settles most comparisons without reading a byte.
bool appends_only(const ai::PartialMessage& before, const ai::PartialMessage& now, uint64_t index,
                  std::string_view delta) {
  if (!before.same_head(now) && !same_head(before.head(), now.head())) return false;
  if (before.size() != now.size() || index >= now.size()) return false;
  const ai::PartialBlock& old_block = before.block(index);
  const ai::PartialBlock& new_block = now.block(index);
  const auto* old_text = std::get_if<ai::TextContent>(old_block.block.get());
  const auto* new_text = std::get_if<ai::TextContent>(new_block.block.get());
  // The signature must match because the short form cannot carry a new one. The size test settles
  // most of the rest: after 5 bytes and a 4-byte delta, only a text of 9 bytes passes, which also
  // keeps the substr below in range.
  if (old_text == nullptr || new_text == nullptr ||
      old_text->textSignature != new_text->textSignature ||
      new_block.text.size() != old_block.text.size() + delta.size()) {
    return false;
  }
  const std::string_view grown = new_block.text.view();
  const std::size_t kept = old_block.text.size();
  // A shared store already means the old text is the start of the new one; otherwise the bytes are
  // compared.
  if (!new_block.text.shares_store(old_block.text) &&
      grown.compare(0, kept, old_block.text.view()) != 0) {
    return false;
  }
  if (grown.substr(kept) != delta) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    if (i != index && !ai::same_block(before.block(i), now.block(i))) return false;
  }
  return true;
}

void lift_tool_call_keys(json::Value& object, const json::Value& source) {
  if (!source.is_object()) return;
  for (const char* key : {"id", "name", "arguments"}) {
    const auto found = source.find(key);
    if (found != source.end()) object[key] = *found;
  }
}

json::Value full_form(const ai::AssistantMessageEvent& event) {
  json::Value object = ai::assistant_event_to_json(event);
  if (const json::Value* call = json::find_member(object, "toolCall")) {
    // A copy, because lift_tool_call_keys adds keys to the same object that holds the call.
    const json::Value source = *call;
    lift_tool_call_keys(object, source);
  } else if (ai::event_kind(event) == ai::EventKind::ToolcallStart) {
    // A start event has no toolCall member, so the call is looked up in the partial's content.
    // With two blocks, index 1 takes the second, and index 2 lifts nothing.
    const auto index = json::unsigned_member(object, "contentIndex");
    const json::Value* partial = json::object_member(object, "partial");
    if (index && partial != nullptr) {
      const json::Value* content = json::array_member(*partial, "content");
      if (content != nullptr && *index < content->size()) {
        const json::Value source = (*content)[*index];
        lift_tool_call_keys(object, source);
      }
    }
  }
  return object;
}

}  // namespace

bool take_compact_form(const ai::AssistantMessageEvent& event, EventJsonState& state) {
  const auto* delta = std::get_if<ai::TextDeltaEvent>(&event);
  if (delta == nullptr) {
    // Dropping the snapshot makes the next text delta go out in full, as it has nothing to build
    // on.
    state.partial = ai::PartialMessage();
    return false;
  }
  const bool compact =
      state.partial && delta->partial && state.contentIndex == delta->contentIndex &&
      appends_only(state.partial, delta->partial, delta->contentIndex, delta->delta);
  // Stored even when the answer is no: a first delta goes out in full and the second can then be
  // compact.
  state.partial = delta->partial;
  state.contentIndex = delta->contentIndex;
  return compact;
}

json::Value event_to_host_json(const ai::AssistantMessageEvent& event, EventJsonState& state) {
  if (!take_compact_form(event, state)) return full_form(event);
  const auto& delta = std::get<ai::TextDeltaEvent>(event);
  json::Value object = json::Value::object();
  object["type"] = "text_delta";
  object["contentIndex"] = delta.contentIndex;
  object["delta"] = delta.delta;
  return object;
}

}  // namespace qel::sdk::provider
