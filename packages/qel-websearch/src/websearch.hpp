#pragma once
// One web search: the instant-answer service first, filled up from the
// encyclopedia search while below the limit.
#include "qel/json/fwd.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::websearch {

// Runs the whole search for the call's arguments and answers the result
// text (done) or the failure message.
sdk::ToolOutcome run_websearch(const json::Value& arguments);

}  // namespace qel::websearch
