#pragma once
// The runtime-action wrapper: request JSON in, reply JSON out, the host's
// reply released through free_buffer on every path.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/entry.hpp"

namespace qel::sdk {

// "SendMessage" ... "UiComponent" for codes 0 to 22; other codes have no
// name (the empty view).
std::string_view runtime_action_name(uint32_t code);

// How a failed status with an empty reply is worded.
enum class FailureWording {
  Named,    // "runtime action GetActiveTools failed"
  Generic,  // "runtime action failed"
};

struct RuntimeTexts {
  std::string unavailable;  // "plan mode runtime is unavailable"
  FailureWording wording = FailureWording::Named;
};

// The raw exchange: status and lossy reply copy; the reply released once.
struct RawReply {
  uint32_t status = 0;
  std::string text;
};
// Fails with `unavailable` (calling nothing) when `link` is empty or its
// runtime_action slot is null; a null free_buffer is never called.
Result<RawReply> exchange_runtime_action(const std::optional<RuntimeLink>& link, uint32_t code,
                                         const json::Value& request, std::string_view unavailable);

// The common wrapper: status != 0 -> the reply text, or the named failure;
// status 0 -> null for an empty or blank reply, else the parsed reply, or
// "invalid runtime response: " and the reader's message.
Result<json::Value> call_runtime_action(const std::optional<RuntimeLink>& link, uint32_t code,
                                        const json::Value& request, const RuntimeTexts& texts);

// The variant for actions whose failure reply is JSON too (UiDialog,
// GetExecutionContext, ChildAgent, SideQuestion): the reply is parsed also
// after a non-zero status and a string "error" in it is the error text.
struct JsonReplyTexts {
  std::string unavailable;
  // Non-zero status, no "error" string: the text to report.
  std::function<std::string(uint32_t status, const std::string& raw_reply)> failed;
  // Reply not JSON: the text to report.
  std::function<std::string(uint32_t status, const std::string& reader_message)> not_json;
  // When true a non-JSON reply after a non-zero status is reported by
  // `failed`, and only a non-JSON reply after status 0 by `not_json`.
  bool not_json_only_after_success = false;
};
Result<json::Value> call_json_runtime_action(const std::optional<RuntimeLink>& link, uint32_t code,
                                             const json::Value& request,
                                             const JsonReplyTexts& texts);

// The per-deliverable text sets of the JSON variant.
JsonReplyTexts ask_user_dialog_texts(std::string unavailable);
JsonReplyTexts permission_gate_dialog_texts(std::string unavailable);
JsonReplyTexts orchestrator_context_texts(std::string unavailable);
JsonReplyTexts subagents_child_texts(std::string unavailable);
JsonReplyTexts btw_side_question_texts(std::string unavailable);

// GetCliFlag read as a boolean: a boolean unchanged; a string true unless
// empty or "false" in any ASCII case; anything else (and any failure) false.
bool flag_truthy(const std::optional<json::Value>& value);
// GetCliFlag {"name": name} -> the "value", or none on any failure.
std::optional<json::Value> read_cli_flag(const std::optional<RuntimeLink>& link,
                                         std::string_view name);

}  // namespace qel::sdk
