#pragma once
// The adapter's parts shared between its files.
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/mcp/control.hpp"
#include "qel/mcp/runtime.hpp"
#include "qel/result.hpp"

namespace qel::mcp::adapter {

// A tool result of one text item as written, {"content":[{"type":"text",
// "text":...}]}: the text goes between these two as a JSON string's
// contents, written in place without the result's tree.
inline constexpr std::string_view kTextResultHead = R"({"content":[{"type":"text","text":")";
inline constexpr std::string_view kTextResultTail = R"("}]})";
// That result of `text`.
std::string tool_result_text(std::string_view text);
// A tools/call result as the host's tool result, or the tool's failure.
Result<json::Value> mcp_call_result(const json::Value& result);

// The call's scope key and base directory; also replaces the last scope key.
CallContext scope_key_from_params(const json::Value& arguments);
std::optional<std::string> turn_scope_key();
// Appends the queued resource updates of the turn's scope as one message.
Status deliver_resource_updates();

// The process-wide runtime, created on first use.
McpRuntime& runtime();

// The raw JSON-RPC request tool; its result's text.
Result<std::string> run_mcp_request(const json::Value& arguments, const CancelFlags& cancel);

}  // namespace qel::mcp::adapter
