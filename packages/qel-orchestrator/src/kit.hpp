#pragma once
// Small pieces every tool of the orchestrator shares: the body contract a
// tool call's worker runs, the kept host entries, argument readers and the
// result texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::orchestrator {

// Sends one progress message on the call's channel: a result JSON text (made
// with sdk::tool_result_json). Only the latest one sent before a poll is shown.
using ProgressSink = std::function<void(std::string result_json)>;

// What every tool body gets and gives. The body runs on the call's own
// worker thread with the call's arguments (JSON null when the argument text
// was not JSON) and the call's cancel flag, which cancel and release raise;
// it answers a success (a result JSON text) or a failure (a plain message).
// A throw out of a body fails the call with "tool worker panicked".
using ToolBody = sdk::ToolOutcome (*)(const json::Value& arguments, const sdk::CancelFlag& cancel,
                                      const ProgressSink& progress);

// The host's runtime_action and free_buffer, kept at every registration (a
// later one overwrites). Read with link(ctx); none before registration.
sdk::RuntimePair& host_callbacks();

// The text trimmed of Unicode White_Space when `value` is a string that is
// not blank; none otherwise.
std::optional<std::string> trimmed_nonblank(const json::Value* value);

// The key's string value unchanged, or "missing string parameter `{key}`".
Result<std::string> string_param(const json::Value& arguments, std::string_view key);

// The trimmed sessionId of the arguments' __qel object; none when absent,
// not a string or blank.
std::optional<std::string> invocation_session_id(const json::Value& arguments);

// {"content":[{"type":"text","text":T},"details":D]} as compact JSON.
std::string text_result_with_details(std::string_view text, json::Value details);

// The text between two backticks, as error messages name ids and keys.
std::string backticked(std::string_view text);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t limit);

}  // namespace qel::orchestrator
