#pragma once
// The JSON the host receives for each non-terminal event. A text delta that
// only appends to the block the previous text delta left behind goes out in
// a compact form without the partial message; tool-call events carry the
// call's id, name and arguments at the top level.
#include <cstdint>
#include <optional>

#include "qel/ai/events.hpp"
#include "qel/json/value.hpp"

namespace qel::sdk::provider {

// One per request, empty at its start: the last text delta's partial and
// content index.
struct EventJsonState {
  ai::PartialMessage partial;
  uint64_t contentIndex = 0;
};

// Updates `state`. Only non-terminal events are passed here.
json::Value event_to_host_json(const ai::AssistantMessageEvent& event, EventJsonState& state);

// Whether the event goes out in the compact form; updates `state` as
// event_to_host_json does.
bool take_compact_form(const ai::AssistantMessageEvent& event, EventJsonState& state);

}  // namespace qel::sdk::provider
