#pragma once
// The runtime-action wrapper: request JSON in, reply JSON out, the host's
// reply released through free_buffer on every path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/kept_table.hpp"

namespace qel::sdk {

// "SendMessage" ... "UiComponent" for codes 0 to 22; other codes have no
// name (the empty view).
std::string_view runtime_action_name(abi::RuntimeAction action);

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
// runtime_action slot is null, and with kReleasedCallText (calling nothing)
// when the call this thread acts for was released (acting_call.hpp); a null
// free_buffer is never called. The request is written as compact JSON and
// borrowed by the host for the call.
Result<RawReply> exchange_runtime_action(const std::optional<RuntimeLink>& link,
                                         abi::RuntimeAction action, const json::Value& request,
                                         std::string_view unavailable);

// The common wrapper: status != 0 -> the reply text, or the named failure;
// status 0 -> null for an empty or blank reply, else the parsed reply, or
// "invalid runtime response: " and the reader's message.
Result<json::Value> call_runtime_action(const std::optional<RuntimeLink>& link,
                                        abi::RuntimeAction action, const json::Value& request,
                                        const RuntimeTexts& texts);

}  // namespace qel::sdk
