#pragma once
// The approval dialog as the gate speaks it: one open request, then polls
// until the user answers or dismisses it, or the host fails.
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::gate {

// "gate-{pid}-{seq}-{nanos}", seq taken from the process-wide counter.
std::string next_request_id();

// One UiDialog action: the parsed reply, or the error text of a failed
// action or of a reply that is not JSON.
Result<json::Value> gate_ui_dialog(const json::Value& request);

// Asks the user about one call: true allow, false deny, or why no answer
// could be had.
Result<bool> describe_gated_call(std::string_view call_id, std::string_view tool,
                                 const json::Value& arguments);

// The user's answer: the first chosen text decides, "yes" in any ASCII case
// allows.
bool answer_allows(const json::Value& reply);

}  // namespace qel::gate
