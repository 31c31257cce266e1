#pragma once
// The two values a poll hands back: the waiting result of the first poll and
// the finished tool result.
#include <vector>

#include "ask_model.hpp"
#include "qel/json/fwd.hpp"

namespace qel::ask {

// Names the shown question; `shown` null gives the bare form.
json::Value waiting_result(const AskQuestion* shown);

// The summary text with details.answers; `arguments` are the call's stored
// arguments, read again for the mode and the confirmation's summary.
json::Value build_ask_result(const std::vector<AskAnswer>& answers, const json::Value& arguments);

json::Value answers_to_json(const std::vector<AskAnswer>& answers);

}  // namespace qel::ask
