#pragma once
// The runtime-action wrapper for actions whose failure reply is JSON too
// (UiDialog, GetExecutionContext, ChildAgent, SideQuestion): the reply is
// parsed also after a non-zero status, and a string "error" in it is the
// error text. Each plug-in words the other failures itself, next to its own
// code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qel/json/json.hpp"
#include "qel/json/reader.hpp"
#include "qel/result.hpp"
#include "qel/sdk/kept_table.hpp"

namespace qel::sdk {

struct JsonReplyTexts {
  std::string unavailable;
  // Non-zero status, no "error" string: the text to report.
  std::function<std::string(uint32_t status, const std::string& raw_reply)> failed;
  // Reply not JSON: the text to report, from the reader's fault (its reason,
  // byte offset, line and column).
  std::function<std::string(uint32_t status, const json::ReadFault& fault)> not_json;
  // When true a non-JSON reply after a non-zero status is reported by
  // `failed`, and only a non-JSON reply after status 0 by `not_json`.
  bool not_json_only_after_success = false;
};
Result<json::Value> call_json_runtime_action(const std::optional<RuntimeLink>& link,
                                             abi::RuntimeAction action, const json::Value& request,
                                             const JsonReplyTexts& texts);

}  // namespace qel::sdk
